/*
 * Connects R to the native store: it creates stores by filtering or from R lists, combines them,
 * and reads densities, states and size figures back out. A store travels as a tagged external
 * pointer, which wrap_store makes and store_of checks at the start of each routine that receives
 * one. The creating routines hold the new store in a unique_ptr and release it only when wrapping,
 * so an error on the way frees it. Steps and models count from 1 in R and from 0 inside. Stores
 * with scored-only slots still give densities and column laws, but reading a full state from such
 * a slot throws.
 */
#include "routines.h"

#include <memory>
#include <vector>

#include "../checks.h"
#include "../filter/filter_step.h"
#include "../filter/model_grid.h"
#include "../filter/routines.h"
#include "../numerics/chol.h"
#include "../filter/workspace.h"
#include "../registration/convert.h"
#include "../registration/interrupt.h"
#include "horizons.h"

namespace tessera {

namespace {

// The strict filter's outputs of every model and step written into `store`
// (sized for the data and grid), which holds them packed; the n x n work
// blocks are allocated once for the call. keep[t * M + k] == 0 scores model
// k only at step t (its n x n block is not kept, NativeStore::put_scored);
// an empty `keep` keeps every slot.
void filter_into_store(NativeStore& store, const std::string& routine, const arma::cube& Y_cube,
                       const arma::cube& X_cube, const arma::mat& D, const arma::mat& grid,
                       const Rcpp::List& prior, const arma::mat& G, int n_threads,
                       const std::vector<char>& keep = std::vector<char>()) {
  FilterSetup f;
  setup_filter(f, routine, Y_cube, X_cube, D, grid, prior, G, n_threads,
               store_step_bytes(D.n_rows, G.n_rows, Y_cube.n_cols));
  const arma::uword n = D.n_rows;
  const int M = static_cast<int>(f.models.size());
  // Two sets of n x n blocks, allocated once: one step's filtered blocks
  // are the next step's starting states, and the step after writes over
  // the set before.
  std::vector<arma::mat> blocks[2];
  for (auto& set : blocks) {
    set.resize(M);
    for (arma::mat& b : set) b.set_size(n, n);
  }
  filter_steps(f, Y_cube, X_cube, G, n, n_threads, true,
               [&](arma::uword t) {
                 std::vector<FilteredState> records(M);
                 // Each C_ww is built over memory from the set for this step's parity, without
                 // copying, and with a fixed size. Step 3 writes set 1, and step 4 writes set 0
                 // while it still starts from what step 3 left in set 1.
                 for (int k = 0; k < M; ++k)
                   records[k].C_ww = arma::mat(blocks[t % 2][k].memptr(), n, n, false, true);
                 return records;
               },
               [&](arma::uword t, std::vector<FilteredState>& records, arma::mat& density,
                   arma::mat& strict_density) {
                 // Packing has to finish before next_states passes these blocks on and before step
                 // t + 2 overwrites them. Each k fills its own slot, so the threads share nothing
                 // they write.
                 for_each_parallel(M, n_threads, Schedule::Static, [&](long long k) {
                   const FilteredState& r = records[k];
                   if (keep.empty() ||
                       keep[t * static_cast<arma::uword>(M) + static_cast<arma::uword>(k)])
                     store.put(t, k, r.m, r.C_bb, r.C_bw, r.C_ww, r.Psi, r.nu);
                   else
                     store.put_scored(t, k, r.m, r.C_bb, r.C_bw, r.C_ww, r.Psi, r.nu);
                 });
                 store.set_densities(t, std::move(density), std::move(strict_density));
                 // The pointers must name the set just written, hence the same t % 2 as when the
                 // records were made.
                 return next_states(records, n,
                                    [&](std::size_t k) { return blocks[t % 2][k].memptr(); });
               },
               r_interrupt_hook(), r_progress_hook());
  release_filter_workspaces();
}

}  // namespace

namespace {

// Serves as the pointer's tag, which store_of tests; the class attribute set in wrap_store is not
// what identifies a store.
const char* const kTag = "tessera_native_store";

std::string step_label(int t) { return "filter_output[[" + std::to_string(t) + "]]"; }

}  // namespace

// Takes ownership: the `true` registers a finalizer, so R's garbage collector deletes the store
// once no R object refers to it. The caller must not delete it as well.
SEXP wrap_store(NativeStore* store) {
  Rcpp::XPtr<NativeStore> ptr(store, true, Rf_install(kTag), R_NilValue);
  ptr.attr("class") = "tessera_native_store";
  return ptr;
}

NativeStore& store_of(SEXP ptr, const std::string& routine) {
  // The type is tested first because only an external pointer has a tag to read. Rf_install
  // returns the same symbol for the same string, so comparing pointers is enough.
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != Rf_install(kTag))
    fail(routine, "'store' is not a native model store");
  auto* store = static_cast<NativeStore*>(R_ExternalPtrAddr(ptr));
  // R restores a saved external pointer with its tag but with a null address, so this case gets
  // past the test above.
  if (!store)
    fail(routine, "the model store is empty: its memory lived in the R session that made it "
                  "(a fit read back from a file keeps none)");
  return *store;
}

SEXP store_filter(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                  const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                  int n_threads) {
  // One model slot per grid row and one step per slice of Y_cube, which is the shape
  // filter_into_store expects.
  std::unique_ptr<NativeStore> store(new NativeStore(G.n_rows, D.n_rows, Y_cube.n_cols,
                                                     Y_cube.n_slices, grid.n_rows));
  filter_into_store(*store, "store_filter", Y_cube, X_cube, D, grid, prior, G, n_threads);
  return wrap_store(store.release());
}

SEXP store_score(const arma::cube& Y_cube, const arma::cube& X_cube, const arma::mat& D,
                 const arma::mat& grid, const Rcpp::List& prior, const arma::mat& G,
                 const Rcpp::LogicalVector& keep, int n_threads) {
  const std::string routine = "store_score";
  const arma::uword T = Y_cube.n_slices, M = grid.n_rows;
  // One flag per model (every step alike), or a steps x models matrix.
  const bool per_slot = Rf_isMatrix(keep);
  const arma::uword rows = per_slot ? static_cast<arma::uword>(Rf_nrows(keep)) : 0;
  const arma::uword cols = per_slot ? static_cast<arma::uword>(Rf_ncols(keep)) : 0;
  if (per_slot ? (rows != T || cols != M) : static_cast<arma::uword>(keep.size()) != M)
    fail(routine, "'keep' must hold one TRUE or FALSE per grid row (" + std::to_string(M) +
                      "), or be a steps x grid rows matrix (" + dims(T, M) + "), got " +
                      (per_slot ? dims(rows, cols) : std::to_string(keep.size())));
  std::vector<char> mask(T * M);
  for (arma::uword t = 0; t < T; ++t)
    for (arma::uword k = 0; k < M; ++k) {
      // R stores the matrix by columns, whereas the mask runs through the models within each step.
      // With T = 3 and M = 2, the flag for t = 0, k = 1 is keep[3] and goes to mask[1].
      const int v = per_slot ? keep[k * T + t] : keep[k];
      // NA_LOGICAL is a nonzero integer, so without this test it would count as TRUE.
      if (v == NA_LOGICAL) fail(routine, "'keep' must not be NA");
      mask[t * M + k] = v ? 1 : 0;
    }
  std::unique_ptr<NativeStore> store(new NativeStore(G.n_rows, D.n_rows, Y_cube.n_cols,
                                                     Y_cube.n_slices, grid.n_rows));
  filter_into_store(*store, routine, Y_cube, X_cube, D, grid, prior, G, n_threads, mask);
  return wrap_store(store.release());
}

// Moves the states that `other` holds with their blocks into the listed models of the first store.
// Entry j of `models` names the destination of model j in `other`, so the order matters. On
// success `other` remains a valid handle to a store without steps or models.
void store_keep(SEXP ptr, SEXP other, const Rcpp::IntegerVector& models) {
  const std::string routine = "store_keep";
  NativeStore& a = store_of(ptr, routine);
  NativeStore& b = store_of(other, routine);
  // Two R handles can refer to the same store, so the addresses are compared. Adopting from itself
  // would move states within one store and then clear its steps.
  if (&a == &b) fail(routine, "a store cannot keep its own models");
  std::vector<arma::uword> slots(models.size());
  for (R_xlen_t j = 0; j < models.size(); ++j) {
    // Values below 1 are rejected before the cast to unsigned, where a negative number would
    // become a very large one.
    if (models[j] == NA_INTEGER || models[j] < 1 ||
        static_cast<arma::uword>(models[j]) > a.n_models())
      fail(routine, "'models' must be models of the store, from 1 to " +
                        std::to_string(a.n_models()));
    slots[j] = static_cast<arma::uword>(models[j] - 1);
  }
  // adopt reports mismatched sizes with an exception; it is turned into an error that carries the
  // routine's name.
  try {
    a.adopt(b, slots);
  } catch (const std::invalid_argument& e) {
    fail(routine, e.what());
  }
}

// Rebuilds a store from the list layout that store_outputs produces. The first model of the first
// step sets p, n and q, and the first step sets the number of models; everything after that must
// agree.
SEXP store_from_outputs(const Rcpp::List& filter_output) {
  const std::string routine = "store_from_outputs";
  const arma::uword T = filter_output.size();
  if (T == 0) fail(routine, "'filter_output' must hold at least one time step");
  std::unique_ptr<NativeStore> store;
  for (arma::uword t = 0; t < T; ++t) {
    const std::string at = step_label(static_cast<int>(t + 1));
    const Rcpp::List step(static_cast<SEXP>(filter_output[t]));
    if (!step.containsElementNamed("filtered_results") ||
        !step.containsElementNamed("density_evaluations") ||
        !step.containsElementNamed("strict_density_evaluations"))
      fail(routine, "'" + at + "' must hold \"filtered_results\", \"density_evaluations\" and "
                    "\"strict_density_evaluations\"");
    const Rcpp::List fr(static_cast<SEXP>(step["filtered_results"]));
    const arma::uword M = fr.size();
    if (M == 0) fail(routine, "'" + at + "$filtered_results' holds no model");
    for (arma::uword k = 0; k < M; ++k) {
      const std::string where = at + "$filtered_results[[" + std::to_string(k + 1) + "]]";
      ModelState s = read_model_state(fr[k]);
      // Sizes are known only once a state has been read, so the store is created here. T and M are
      // both at least 1 by now, so it exists when the loops end.
      if (!store)
        store.reset(new NativeStore(s.C_bb.n_rows, s.C_ww.n_rows, s.m.n_cols, T, M));
      // Compared before put, which does not check its indices: a later step with more models would
      // write past the slots.
      if (store->n_models() != M)
        fail(routine, "'" + at + "$filtered_results' holds " + std::to_string(M) +
                          " models, the first step " + std::to_string(store->n_models()));
      check_state(routine, where, s, store->p(), store->n(), store->q());
      // put keeps only the lower triangle, so the block is made symmetric first; otherwise the
      // values above the diagonal would be lost without being taken into account.
      const arma::mat C = sym(s.C_ww);
      store->put(t, k, s.m, s.C_bb, s.C_bw, C, s.Psi, s.nu);
    }
    store->set_densities(t, Rcpp::as<arma::mat>(step["density_evaluations"]),
                         Rcpp::as<arma::mat>(step["strict_density_evaluations"]));
  }
  return wrap_store(store.release());
}

// Joins the models of `other` after those of the first store, so existing model numbers stay
// valid. `other` gives up its states and is left with no steps.
void store_append(SEXP ptr, SEXP other) {
  const std::string routine = "store_append";
  NativeStore& a = store_of(ptr, routine);
  NativeStore& b = store_of(other, routine);
  // Appending a store to itself would grow the vectors being iterated over, which invalidates the
  // loop's references.
  if (&a == &b) fail(routine, "a store cannot be appended to itself");
  try {
    a.append(b);
  } catch (const std::invalid_argument& e) {
    fail(routine, e.what());
  }
}

// Returns one matrix per step, with a column per model. It needs no state blocks, so it also works
// for a store whose models were only scored.
Rcpp::List store_densities(SEXP ptr, bool strict) {
  const NativeStore& store = store_of(ptr, "store_densities");
  Rcpp::List out(static_cast<R_xlen_t>(store.n_steps()));
  for (arma::uword t = 0; t < store.n_steps(); ++t)
    out[t] = Rcpp::wrap(strict ? store.strict_density(t) : store.density(t));
  return out;
}

Rcpp::List store_column_law(SEXP ptr, int t) {
  const std::string routine = "store_column_law";
  const NativeStore& store = store_of(ptr, routine);
  if (t < 1 || static_cast<arma::uword>(t) > store.n_steps())
    fail(routine, "'t' must be a step from 1 to " + std::to_string(store.n_steps()));
  Rcpp::List out(static_cast<R_xlen_t>(store.n_models()));
  ModelState s;
  // column_law does not look at C_ww, so scored-only models are included. A slot that was never
  // filled would give nu = 0 and an empty Psi.
  for (arma::uword k = 0; k < store.n_models(); ++k) {
    store.column_law(t - 1, k, s);
    out[k] = Rcpp::List::create(Rcpp::Named("nu") = s.nu, Rcpp::Named("Psi") = s.Psi);
  }
  return out;
}

Rcpp::List store_state(SEXP ptr, int model, int t) {
  const std::string routine = "store_state";
  const NativeStore& store = store_of(ptr, routine);
  if (t < 1 || static_cast<arma::uword>(t) > store.n_steps())
    fail(routine, "'t' must be a step from 1 to " + std::to_string(store.n_steps()));
  if (model < 1 || static_cast<arma::uword>(model) > store.n_models())
    fail(routine, "'model' must be from 1 to " + std::to_string(store.n_models()));
  ModelState s;
  // The tests above make both subtractions stay in range. A model scored only at this step makes
  // read throw std::logic_error.
  store.read(t - 1, model - 1, s);
  return model_state_to_list(s.m, s.C_bb, s.C_bw, s.C_ww, s.nu, s.Psi);
}

Rcpp::List store_outputs(SEXP ptr) {
  const NativeStore& store = store_of(ptr, "store_outputs");
  Rcpp::List out(static_cast<R_xlen_t>(store.n_steps()));
  // One state serves all reads, so the n x n buffer is allocated on the first and reused
  // afterwards.
  ModelState s;
  for (arma::uword t = 0; t < store.n_steps(); ++t) {
    Rcpp::List fr(static_cast<R_xlen_t>(store.n_models()));
    for (arma::uword k = 0; k < store.n_models(); ++k) {
      // Unpacks the block in full: for n = 1000 that is 8000000 bytes against 4004000 packed. A
      // single scored-only slot makes the whole call fail.
      store.read(t, k, s);
      fr[k] = model_state_to_list(s.m, s.C_bb, s.C_bw, s.C_ww, s.nu, s.Psi);
    }
    out[t] = Rcpp::List::create(Rcpp::Named("filtered_results") = fr,
                                Rcpp::Named("density_evaluations") = store.density(t),
                                Rcpp::Named("strict_density_evaluations") =
                                    store.strict_density(t));
  }
  return out;
}

// Checks the data against the sizes in the store, reduces each grid row to the few values the
// horizon recursion takes, and lets horizon_densities fill one matrix per horizon and origin. D is
// not needed: the covariances come from the stored states, and the kernel is evaluated only at
// distance zero.
Rcpp::List store_horizon_densities(SEXP ptr, const arma::cube& Y_cube, const arma::cube& X_cube,
                                   const arma::mat& G, const arma::mat& grid, int H,
                                   int n_threads) {
  const std::string routine = "store_horizon_densities";
  const NativeStore& store = store_of(ptr, routine);
  const arma::uword p = store.p(), n = store.n(), q = store.q(), T = store.n_steps();
  check_threads(routine, n_threads);
  if (H < 1) fail(routine, "'H' must be a horizon of at least 1 step, got " + std::to_string(H));
  if (Y_cube.n_rows != n || Y_cube.n_cols != q || Y_cube.n_slices != T)
    fail(routine, "'Y_cube' must be " + dims(n, q) + " x " + std::to_string(T) +
                      " (the store's sites, responses and steps), got " + dims(Y_cube.n_rows, Y_cube.n_cols) +
                      " x " + std::to_string(Y_cube.n_slices));
  // X_cube may run past the stored steps, so only a lower bound applies here, while Y_cube must
  // match exactly.
  if (X_cube.n_rows != n || X_cube.n_cols != p || X_cube.n_slices < T)
    fail(routine, "'X_cube' must be " + dims(n, p) + " x at least " + std::to_string(T) +
                      " slices, got " + dims(X_cube.n_rows, X_cube.n_cols) + " x " +
                      std::to_string(X_cube.n_slices));
  check_dims(routine, "G", G, p, p);
  check_finite(routine, "G", G);
  const ModelSet set = decode_models(grid, G);
  check_grid(routine, set);
  // Models are paired by position, so grid row k must be the one that stored model k was filtered
  // with.
  if (set.size() != store.n_models())
    fail(routine, "'grid' must have one row per stored model (" +
                      std::to_string(store.n_models()) + "), got " + std::to_string(set.size()));
  for (arma::uword t = 0; t < T; ++t)
    check_step_data(routine, "Y_cube[, , " + std::to_string(t + 1) + "]", Y_cube.slice(t),
                    "X_cube[, , " + std::to_string(t + 1) + "]", X_cube.slice(t), n, p, q);
  std::vector<HorizonModel> models(set.size());
  const arma::mat at_zero(1, 1, arma::fill::zeros);
  for (arma::uword k = 0; k < set.size(); ++k) {
    models[k].rho = set[k].rho;
    models[k].beta = set[k].beta;
    models[k].ratio = set[k].ratio;
    // The kernel is evaluated on a 1 x 1 matrix holding distance 0, which gives the model's value
    // for a site with itself.
    models[k].k0 = model_kernel(at_zero, set[k])(0, 0);
    models[k].identity = set[k].identity;
  }
  std::vector<std::vector<arma::mat>> dens;
  horizon_densities(dens, store, Y_cube, X_cube, G, models, H, n_threads);
  return horizon_list_to_r(dens);
}

Rcpp::NumericVector store_info(SEXP ptr) {
  const NativeStore& store = store_of(ptr, "store_info");
  // All values are returned as doubles, so a byte count above the range of R's 32-bit integers
  // still fits.
  return Rcpp::NumericVector::create(
      Rcpp::Named("p") = store.p(), Rcpp::Named("n") = store.n(), Rcpp::Named("q") = store.q(),
      Rcpp::Named("steps") = store.n_steps(), Rcpp::Named("models") = store.n_models(),
      Rcpp::Named("bytes") = store.bytes());
}

}  // namespace tessera
