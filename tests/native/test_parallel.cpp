// The threading layer: chunking independent of the thread count, cancellation,
// errors, concurrent callers, and batch results equal for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "qv/invdist.hpp"
#include "qv/invdist_products.hpp"
#include "qv/parallel/batch.hpp"
#include "qv/parallel/pool.hpp"
#include "qv/parallel/ragged.hpp"
#include "reference.hpp"

namespace {

using reference::random_values;

using namespace std::chrono_literals;
using qv::parallel::for_each_chunk;
using qv::parallel::run_options;
using chunk = std::pair<std::size_t, std::size_t>;

// The chunks run, in the order they started (sorted unless asked not to).
std::vector<chunk> chunks_run(std::size_t count, std::size_t grain, std::size_t threads,
                              std::set<std::thread::id>* thread_ids = nullptr,
                              std::size_t sweeps = 1, bool sorted = true) {
    // Bodies may run on several threads at once, so the vector and the caller's set are both
    // filled under this one lock.
    std::mutex mutex;
    std::vector<chunk> seen;
    const bool completed = for_each_chunk(
        count, grain, run_options{threads},
        [&](std::size_t begin, std::size_t end) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(begin, end);
            if (thread_ids) thread_ids->insert(std::this_thread::get_id());
        },
        sweeps);
    // No stop callback is given and the body does not throw, so the loop has no reason to report
    // that it was cut short.
    EXPECT_TRUE(completed);
    // With several threads the order of arrival varies from run to run. Sorting by begin makes two
    // runs comparable; a test of the order itself must pass sorted = false and use one thread.
    if (sorted) std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(Pool, ChunksDependOnCountAndGrainOnly) {
    for (const auto& [count, grain] :
         {chunk{0, 4}, chunk{1, 4}, chunk{10, 3}, chunk{1000, 7}, chunk{5, 0}}) {
        // The run on one thread is the reference. Its chunks must cover 0 to count without gap or
        // overlap: 10 items with grain 3 give [0,3), [3,6), [6,9), [9,10). A count of 0 gives no
        // chunk, so next stays 0, and a grain of 0 acts as 1, so 5 items give five chunks.
        const auto one = chunks_run(count, grain, 1);
        std::size_t next = 0;
        for (const auto& [begin, end] : one) {
            EXPECT_EQ(begin, next);
            EXPECT_EQ(end, std::min(count, begin + std::max<std::size_t>(grain, 1)));
            next = end;
        }
        EXPECT_EQ(next, count);
        // 300 threads and 1000 sweeps are more than there are chunks in any case here (at most
        // 143, for 1000 items with grain 7), so surplus threads and empty sweeps must not add,
        // drop or split a chunk.
        for (std::size_t threads : {2, 3, 8, 300})
            for (std::size_t sweeps : {1, 3, 4, 1000})
                EXPECT_EQ(chunks_run(count, grain, threads, nullptr, sweeps), one)
                    << threads << " threads, " << sweeps << " sweeps";
    }
}

// Sweeps take every sweeps-th chunk, the first ones holding the chunks left over.
TEST(Pool, ChunksAreTakenInInterleavedSweeps) {
    // The expected order lists chunk numbers, not item positions. With 7 chunks in 3 sweeps, the
    // sweeps take 0, 3, 6, then 1, 4, then 2, 5.
    struct case_ {
        std::size_t chunks, sweeps;
        std::vector<std::size_t> order;
    };
    // The last two cases are the limits: more sweeps than chunks leaves the natural order, and 0
    // sweeps acts as 1.
    for (const auto& [chunks, sweeps, order] :
         {case_{7, 1, {0, 1, 2, 3, 4, 5, 6}}, case_{7, 3, {0, 3, 6, 1, 4, 2, 5}},
          case_{8, 4, {0, 4, 1, 5, 2, 6, 3, 7}}, case_{3, 5, {0, 1, 2}},
          case_{4, 0, {0, 1, 2, 3}}}) {
        std::vector<std::size_t> taken;
        // 2 * chunks - 1 items with grain 2 make exactly that many chunks, the last holding a
        // single item: 7 chunks come from 13 items and end with [12,13). Halving begin gives back
        // the chunk number. One thread and no sorting keep the order in which the chunks were
        // taken.
        for (const auto& [begin, end] : chunks_run(2 * chunks - 1, 2, 1, nullptr, sweeps, false))
            taken.push_back(begin / 2);
        EXPECT_EQ(taken, order) << chunks << " chunks, " << sweeps << " sweeps";
    }
}

// The set of thread ids must equal the caller's id alone, which also shows that at least one chunk
// ran.
TEST(Pool, SmallWorkAndOneThreadRunOnTheCaller) {
    struct case_ {
        std::size_t count, grain, threads;
    };
    // 10 items with grain 100 are a single chunk, so the 8 threads asked for are not used. The
    // other two cases have 100 chunks but ask for 1 and 0 threads; 0 must also stay on the caller.
    for (const auto [count, grain, threads] :
         {case_{10, 100, 8}, case_{1000, 10, 1}, case_{1000, 10, 0}}) {
        std::set<std::thread::id> ids;
        chunks_run(count, grain, threads, &ids);
        EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
    }
}

// The bound is an upper one: how many threads really take a chunk depends on the scheduler, so a
// lower bound would make the test unreliable. The caller counts as one of the threads.
TEST(Pool, NoMoreThreadsThanAskedFor) {
    for (std::size_t threads : {2, 4}) {
        std::set<std::thread::id> ids;
        for_each_chunk(200, 1, run_options{threads}, [&](std::size_t, std::size_t) {
            static std::mutex mutex;
            // Sleeping before taking the lock lets chunks overlap, which gives other threads time
            // to join in. Under the lock the sleeps would run one after another.
            std::this_thread::sleep_for(100us);
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        EXPECT_LE(ids.size(), threads);
    }
}

// A request far above the machine's capacity is cut down to max_threads(). The 2000 short chunks
// would leave room for many more threads to show up in the set if they were started.
TEST(Pool, NoMoreThreadsThanProcessors) {
    std::set<std::thread::id> ids;
    for_each_chunk(2000, 1, run_options{1000000}, [&](std::size_t, std::size_t) {
        static std::mutex mutex;
        std::this_thread::sleep_for(20us);
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_LE(ids.size(), qv::parallel::max_threads());
}

// The loops of one call share its polls: a call of many loops, each far
// shorter than the poll interval, is polled and stopped all the same.
TEST(Pool, ManyShortLoopsOfOneCallArePolled) {
    // The same options object is passed to each loop, which makes them loops of one call. Had each
    // loop timed its polls afresh, loops this short could end before the 2 ms interval was over
    // and the stop callback would not be reached.
    for (std::size_t threads : {1, 3}) {
        // A plain counter is enough, since the stop callback runs on the calling thread, as the
        // cancellation test below checks.
        std::size_t polls = 0;
        // The second poll returns true, which makes for_each_chunk return false and ends the while
        // loop. The bound on loops turns a missing poll into a failure instead of an endless test.
        const run_options options{threads, [&] { return ++polls == 2; }, 2ms};
        std::size_t loops = 0;
        while (for_each_chunk(4, 1, options,
                              [](std::size_t, std::size_t) { std::this_thread::sleep_for(50us); }))
            ASSERT_LT(++loops, 100000u) << "never polled";
        EXPECT_EQ(polls, 2u);
    }
}

TEST(Pool, StopCancelsTheChunksNotStarted) {
    for (std::size_t threads : {1, 4}) {
        // started is raised by the bodies on several threads, so it must be atomic.
        std::atomic<std::size_t> started{0}, polls{0};
        const auto caller = std::this_thread::get_id();
        const run_options options{threads,
                                  [&] {
                                      // Polls must come from the calling thread, so a callback may
                                      // use state that belongs to that thread.
                                      EXPECT_EQ(std::this_thread::get_id(), caller);
                                      return ++polls == 3;
                                  },
                                  2ms};
        // The chunks would sleep for 10 s in total, or 2.5 s over four threads, while the third
        // poll is due after a few intervals of 2 ms. That margin keeps the check that some chunks
        // did not start from depending on timing.
        const bool completed = for_each_chunk(100000, 1, options, [&](std::size_t, std::size_t) {
            ++started;
            std::this_thread::sleep_for(100us);
        });
        EXPECT_FALSE(completed);
        // Exactly three: once a poll has returned true, the callback is not called again.
        EXPECT_EQ(polls, 3u);
        // The count is read right after the return and again after a pause. A worker still running
        // a chunk would raise it in between, and would then be using locals of a caller that has
        // moved on.
        const std::size_t after_return = started;
        EXPECT_LT(after_return, 100000u);
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(started, after_return) << "a chunk ran after the call returned";
    }
}

TEST(Pool, AnErrorInABodyIsRethrownAndStopsTheRest) {
    for (std::size_t threads : {1, 3}) {
        std::atomic<std::size_t> started{0};
        // The grain is 1, so begin == 5 is chunk number 5. With three threads the throw may happen
        // on a thread other than the caller's, yet it must reach the caller with its type kept.
        // The sleep in the other chunks leaves plenty of them unstarted by then.
        const auto body = [&](std::size_t begin, std::size_t) {
            ++started;
            if (begin == 5) throw std::runtime_error("chunk 5");
            std::this_thread::sleep_for(100us);
        };
        EXPECT_THROW(for_each_chunk(100000, 1, run_options{threads}, body), std::runtime_error);
        EXPECT_LT(started, 100000u);
    }
}

TEST(Pool, ConcurrentCallersEachGetTheirWholeResult) {
    std::vector<std::thread> callers;
    // Sized before the threads start, so each caller writes its own element and the vector does
    // not move under them.
    std::vector<std::size_t> sums(6);
    for (std::size_t c = 0; c < sums.size(); ++c)
        callers.emplace_back([&sums, c] {
            std::atomic<std::size_t> sum{0};
            // The six callers ask for 1, 2, 3, 4, 1 and 2 threads at the same time. The grain of 7
            // does not divide 10000, so the last chunk holds 4 items; a lost, repeated or
            // misrouted chunk would change a sum from 49995000.
            for_each_chunk(10000, 7, run_options{1 + c % 4},
                           [&](std::size_t begin, std::size_t end) {
                               for (std::size_t i = begin; i < end; ++i) sum += i;
                           });
            sums[c] = sum;
        });
    for (auto& caller : callers) caller.join();
    for (std::size_t sum : sums) EXPECT_EQ(sum, 10000u * 9999u / 2);
}

TEST(ParallelBatch, ResultsAreTheSameForEveryThreadCount) {
    const std::size_t n = 600, frames = 3, m = qv::invdist::num_pairs(n);  // a few tiles each
    const auto R = random_values(3 * n * frames, 1), g = random_values(m * frames, 2);
    // Runs the five products and returns them in a fixed order, which the comparisons below index
    // by position: 0 is the inverse distances.
    const auto run = [&](std::size_t threads) {
        const qv::parallel::run_options options{threads};
        std::vector<double> x(m * frames), grad(3 * n * frames), G(3 * m * frames),
            x_dot(m * frames), hvp(3 * n * frames);
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::inverse_distances>(
            R.data(), nullptr, frames, n, 1e-12, x.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
            R.data(), g.data(), frames, n, 1e-12, grad.data(), options));
        // R serves as the direction too, since it already has the needed three values per atom.
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::jacobian_vector_product>(
            R.data(), R.data(), frames, n, 1e-12, x_dot.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::pair_jacobian>(
            R.data(), nullptr, frames, n, 1e-12, G.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::hessian_vector_product>(
            R.data(), {g.data(), R.data()}, frames, n, 1e-12, hvp.data(), options));
        return std::vector<std::vector<double>>{x, grad, G, x_dot, hvp};
    };
    // Comparisons are exact, not within a tolerance: floating-point sums depend on their order, so
    // equality requires that the order of summation does not follow the thread count.
    const auto one = run(1);
    std::vector<double> x(m);
    for (std::size_t f = 0; f < frames; ++f) {
        // The plain routine for one frame gives a reference that does not pass through the batch
        // layer. Frame f starts at 3 * n * f in R and at m * f in the result.
        qv::invdist::inverse_distance_upper(R.data() + 3 * n * f, n, 1e-12, x.data());
        EXPECT_TRUE(std::equal(x.begin(), x.end(), one[0].begin() + m * f));
    }
    for (std::size_t threads : {2, 3, 7}) EXPECT_EQ(run(threads), one) << threads << " threads";
}

// Frames with a cell each: every frame's part is its own batch of one, for
// every thread count (400 atoms: the products per atom in two tiles).
TEST(ParallelBatch, ACellPerFrameGivesEachFrameItsOwnBatch) {
    const std::size_t n = 400, frames = 3, m = qv::invdist::num_pairs(n);
    const bool all[3] = {true, true, true};
    // One box with right angles and two skewed ones, all different, so that using the wrong
    // frame's cell changes the results.
    const double vectors[frames][9] = {
        {9, 0, 0, 0, 8, 0, 0, 0, 7}, {8, 0, 0, 3, 7, 0, -2, 1.5, 6}, {6, 0, 0, 5.5, 2, 0, 4, 1, 3}};
    std::vector<qv::invdist::periodic_cell> cells(frames);
    for (std::size_t f = 0; f < frames; ++f)
        ASSERT_TRUE(qv::invdist::make_periodic_cell(vectors[f], all, cells[f]));
    std::vector<double> R = random_values(3 * n * frames, 5);
    for (double& r : R) r *= 10;
    const auto g = random_values(m * frames, 6);
    // Computes count frames beginning at frame first, so the same code serves the whole batch and
    // a batch of one. The input pointers are moved to that frame; the outputs start at 0.
    const auto run = [&](std::size_t threads, std::size_t count, std::size_t first,
                         qv::parallel::frame_cells cell) {
        const qv::parallel::run_options options{threads};
        const double* const Rf = R.data() + 3 * n * first;
        const double* const gf = g.data() + m * first;
        std::vector<double> x(m * count), grad(3 * n * count), hvp(3 * n * count);
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::inverse_distances>(
            Rf, nullptr, count, n, 1e-12, x.data(), options, cell));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
            Rf, gf, count, n, 1e-12, grad.data(), options, cell));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::hessian_vector_product>(
            Rf, {gf, Rf}, count, n, 1e-12, hvp.data(), options, cell));
        return std::vector<std::vector<double>>{x, grad, hvp};
    };
    // The true marks the pointer as an array with one cell for each frame. A plain pointer, as in
    // the batches of one below, gives a single cell.
    const auto together = run(1, frames, 0, {cells.data(), true});
    for (std::size_t threads : {2, 5})
        EXPECT_EQ(run(threads, frames, 0, {cells.data(), true}), together) << threads;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto alone = run(1, 1, f, &cells[f]);
        // A result's size for one frame is also its stride in the whole batch: 79800 for the
        // inverse distances, 1200 for the two products per atom.
        for (std::size_t r = 0; r < alone.size(); ++r)
            EXPECT_TRUE(std::equal(alone[r].begin(), alone[r].end(),
                                   together[r].begin() + alone[r].size() * f))
                << "frame " << f << ", result " << r;
    }
}

TEST(ParallelBatch, MoleculeCountsThatDoNotFitAreRefused) {
    // Four times 2^62 wraps to 0 in 64 bits, so an unchecked atom total would come out as a
    // harmless-looking 2.
    const std::size_t huge = std::size_t{1} << 62;
    EXPECT_THROW(qv::parallel::molecules({huge, huge, huge, huge, 2}), std::overflow_error);
    // 2^33 atoms have 2^65 - 2^32 pairs, too many for 64 bits, though the atom count itself fits.
    // 2^32 atoms have 2^63 - 2^31, which fits.
    EXPECT_THROW(qv::parallel::molecules({std::size_t{1} << 33}), std::overflow_error);
    EXPECT_NO_THROW(qv::parallel::molecules({std::size_t{1} << 32}));
}

// Molecules of different sizes, small ones in groups and a large one over all
// threads: each molecule's part is that molecule's own batch of one, for
// every thread count.
TEST(ParallelBatch, RaggedMoleculesAreTheirOwnBatches) {
    // Sizes 0 and 1 have no pairs, so neighbouring molecules share a pair offset: the pair offsets
    // are 0, 21, 21, 21, 79821, 79822 and 80257. The last entry of each offset list is the total,
    // used here to size the arrays.
    const qv::parallel::molecules batch({7, 0, 1, 400, 2, 30});
    const std::size_t atoms = batch.atom_offsets.back(), pairs = batch.pair_offsets.back();
    const auto R = random_values(3 * atoms, 3), g = random_values(pairs, 4);
    const auto run = [&](std::size_t threads) {
        const qv::parallel::run_options options{threads};
        std::vector<double> x(pairs), grad(3 * atoms), G(3 * pairs), x_dot(pairs), hvp(3 * atoms);
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::inverse_distances>(
            R.data(), nullptr, batch, 1e-12, x.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
            R.data(), g.data(), batch, 1e-12, grad.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::jacobian_vector_product>(
            R.data(), R.data(), batch, 1e-12, x_dot.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::pair_jacobian>(
            R.data(), nullptr, batch, 1e-12, G.data(), options));
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::hessian_vector_product>(
            R.data(), {g.data(), R.data()}, batch, 1e-12, hvp.data(), options));
        return std::vector<std::vector<double>>{x, grad, G, x_dot, hvp};
    };
    const auto one = run(1);
    const qv::parallel::run_options inline_options{1};
    for (std::size_t f = 0; f < batch.count(); ++f) {
        // For the empty molecule the vectors are empty and the comparisons hold trivially, but
        // run_product must still accept it and return true.
        const std::size_t n = batch.atoms[f], m = qv::invdist::num_pairs(n);
        const double* Rf = R.data() + 3 * batch.atom_offsets[f];
        std::vector<double> grad(3 * n);
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
            Rf, g.data() + batch.pair_offsets[f], 1, n, 1e-12, grad.data(), inline_options));
        // Index 1 is the VJP, 4 the HVP and 0 the inverse distances, in the order that run returns
        // them. Values per atom start at three times the atom offset, values per pair at the pair
        // offset.
        EXPECT_TRUE(
            std::equal(grad.begin(), grad.end(), one[1].begin() + 3 * batch.atom_offsets[f]))
            << "molecule " << f;
        std::vector<double> hvp(3 * n);
        EXPECT_TRUE(qv::parallel::run_product<qv::invdist::products::hessian_vector_product>(
            Rf, {g.data() + batch.pair_offsets[f], Rf}, 1, n, 1e-12, hvp.data(), inline_options));
        EXPECT_TRUE(std::equal(hvp.begin(), hvp.end(), one[4].begin() + 3 * batch.atom_offsets[f]))
            << "molecule " << f;
        std::vector<double> x(m);
        qv::invdist::inverse_distance_upper(Rf, n, 1e-12, x.data());
        EXPECT_TRUE(std::equal(x.begin(), x.end(), one[0].begin() + batch.pair_offsets[f]))
            << "molecule " << f;
    }
    for (std::size_t threads : {2, 3, 7}) EXPECT_EQ(run(threads), one) << threads << " threads";
}

// The cell VJP in a skewed cell: its values per atom are the VJP's, its cell
// sums satisfy W = R^T (J g) + cell^T C, and all of it, for frames and
// molecules alike, is the same for every thread count.
TEST(ParallelBatch, CellVJPIsTheVJPAndItsCellSums) {
    using qv::invdist::cell_values;
    using qv::invdist::products::cell_vector_jacobian_product;
    const double lattice[9] = {9.0, 0.0, 0.0, 3.0, 8.0, 0.0, -2.0, 1.5, 8.5};
    const bool periodic[3] = {true, true, true};
    qv::invdist::periodic_cell cell;
    ASSERT_TRUE(qv::invdist::make_periodic_cell(lattice, periodic, cell));
    const std::size_t n = 600, frames = 2, m = qv::invdist::num_pairs(n);  // a few tiles each
    // Each frame's output is its 3n values per atom followed directly by its cell sums, so frames
    // lie size apart, not 3n.
    const std::size_t size = 3 * n + cell_values;
    auto R = random_values(3 * n * frames, 5);
    for (double& r : R) r *= 6.0;  // across cells, so that images shift
    const auto g = random_values(m * frames, 6);
    const auto run = [&](std::size_t threads) {
        std::vector<double> out(size * frames);
        EXPECT_TRUE(qv::parallel::run_product<cell_vector_jacobian_product>(
            R.data(), g.data(), frames, n, 1e-12, out.data(), run_options{threads}, &cell));
        return out;
    };
    const auto one = run(1);
    for (std::size_t threads : {2, 3, 7}) EXPECT_EQ(run(threads), one) << threads << " threads";
    std::vector<double> grad(3 * n * frames);
    ASSERT_TRUE(qv::parallel::run_product<qv::invdist::products::vector_jacobian_product>(
        R.data(), g.data(), frames, n, 1e-12, grad.data(), run_options{1}, &cell));
    for (std::size_t f = 0; f < frames; ++f) {
        const double* const result = one.data() + size * f;
        EXPECT_TRUE(std::equal(result, result + 3 * n, grad.begin() + 3 * n * f));
        // C comes first among the cell sums and W nine values later, both 3 by 3 and stored by
        // rows.
        const double *C = result + 3 * n, *W = C + 9, *Rf = R.data() + 3 * n * f;
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = 0; b < 3; ++b) {
                // Entry (a, b) adds coordinate a times gradient component b over the atoms, then
                // component a of cell vector v times C[v][b]. Terms of opposite sign can cancel,
                // so the tolerance follows scale, the sum of their magnitudes, rather than the
                // possibly tiny result.
                double expected = 0.0, scale = 0.0;
                for (std::size_t atom = 0; atom < n; ++atom) {
                    const double term = Rf[3 * atom + a] * result[3 * atom + b];
                    expected += term, scale += std::fabs(term);
                }
                for (std::size_t v = 0; v < 3; ++v) {
                    const double term = lattice[3 * v + a] * C[3 * v + b];
                    expected += term, scale += std::fabs(term);
                }
                EXPECT_NEAR(W[3 * a + b], expected, 1e-12 * scale) << a << ", " << b;
            }
    }
    // Molecules: each one's values per atom, then its cell sums, as on its own.
    qv::parallel::molecules batch({7, 0, 1, 400, 2});
    // Molecules carry their cells in the batch itself, one entry each, so the runs below pass no
    // cell argument. R and g are reused: 410 atoms and 79822 pairs fit within the two frames.
    batch.cells.assign(batch.count(), &cell);
    const std::size_t atoms = batch.atom_offsets.back();
    const auto ragged = [&](std::size_t threads) {
        // Even the molecule without atoms has its own cell sums, hence cell_values for each
        // molecule.
        std::vector<double> out(3 * atoms + cell_values * batch.count());
        EXPECT_TRUE(qv::parallel::run_product<cell_vector_jacobian_product>(
            R.data(), g.data(), batch, 1e-12, out.data(), run_options{threads}));
        return out;
    };
    const auto together = ragged(1);
    for (std::size_t threads : {2, 7}) EXPECT_EQ(ragged(threads), together) << threads;
    for (std::size_t f = 0; f < batch.count(); ++f) {
        const std::size_t atoms_f = batch.atoms[f];
        std::vector<double> alone(3 * atoms_f + cell_values);
        ASSERT_TRUE(qv::parallel::run_product<cell_vector_jacobian_product>(
            R.data() + 3 * batch.atom_offsets[f], g.data() + batch.pair_offsets[f], 1, atoms_f,
            1e-12, alone.data(), run_options{1}, &cell));
        // Molecule f is preceded by the atoms and the cell sums of f others, so both shift its
        // start: the one with 400 atoms begins at 3 * 8 + 3 * cell_values.
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(),
                               together.begin() + 3 * batch.atom_offsets[f] + cell_values * f))
            << "molecule " << f;
    }
}

}  // namespace
