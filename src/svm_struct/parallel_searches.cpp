// The learners' thread team, per-example searches and joint sum.
#include "svm_struct/parallel_searches.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "svm/kernel.h"
#include "svm_struct/class_scores.h"
#include "svm_struct/struct_learners.h"

namespace {

// Yields a waiting thread makes before it sleeps on the condition variable.
constexpr int kSpins = 200;

}  // namespace

struct search_team::shared {
  std::mutex lock;
  std::condition_variable wake;        // the others wait here for a job or the end
  std::condition_variable idle;        // the driver waits here for a job to finish
  uint64_t generation = 0;             // counts jobs handed out
  std::atomic<uint64_t> published{0};  // generation, for threads spinning outside the lock
  bool finished = false;
  bool open = false;  // the current job still has items to hand out
  int busy = 0;       // threads other than the driver inside the current job
  const body_type* body = nullptr;
  int n = 0, chunk = 1;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  const parallel::Worker* driver = nullptr;

  // Takes items of the current job until none is left or a body failed.
  void take_items(const parallel::Worker& worker) {
    try {
      while (!failed.load(std::memory_order_relaxed)) {
        const int first = next.fetch_add(chunk);
        if (first >= n) break;
        const int last = std::min(first + chunk, n);
        for (int item = first; item < last; ++item) (*body)(worker, item);
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      if (!failure) failure = std::current_exception();
      failed.store(true);
    }
  }

  // A thread other than the driver: joins every job that still has items when
  // it wakes. One that wakes late finds the job closed and sleeps on; the
  // driver never waits for it.
  void serve(const parallel::Worker& worker) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      seen = generation;
    }
    for (;;) {
      // Jobs come in bursts (an iteration's searches, then its sum): look for
      // the next one for a moment before sleeping.
      for (int spin = 0; spin < kSpins && published.load(std::memory_order_acquire) == seen;
           ++spin) {
        std::this_thread::yield();
      }
      {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return finished || (generation != seen && open); });
        if (finished) return;
        seen = generation;
        ++busy;
      }
      take_items(worker);
      std::lock_guard<std::mutex> guard(lock);
      if (--busy == 0 && !open) idle.notify_one();
    }
  }

  void finish() {
    {
      std::lock_guard<std::mutex> guard(lock);
      finished = true;
    }
    wake.notify_all();
  }
};

void search_team::run(int threads, const std::function<void(search_team&)>& drive) {
  shared s;
  search_team team(&s);
  if (threads <= 1) {
    const std::atomic<bool> never{false};
    const parallel::Worker self(0, &never);
    s.driver = &self;
    drive(team);
    return;
  }
  std::atomic<bool> driven{false};
  // One item per thread: each of the others stays in its first item until the
  // end, so the calling thread always gets one to drive from.
  parallel::run(threads, threads, 1, [&](const parallel::Worker& worker, int) {
    if (worker.index() != 0) {
      s.serve(worker);
      return;
    }
    if (driven.exchange(true)) return;
    s.driver = &worker;
    try {
      drive(team);
    } catch (...) {
      s.finish();
      throw;
    }
    s.finish();
  });
}

void search_team::for_each(int n, int chunk, const body_type& body) {
  if (n <= 0) return;
  shared& s = *shared_;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.body = &body;
    s.n = n;
    s.chunk = std::max(chunk, 1);
    s.next.store(0);
    s.failed.store(false);
    s.failure = nullptr;
    s.open = true;
    ++s.generation;
    s.published.store(s.generation, std::memory_order_release);
  }
  s.wake.notify_all();
  s.take_items(*s.driver);
  // Every item is handed out (or a body failed): wait only for the threads
  // still working on theirs.
  std::unique_lock<std::mutex> guard(s.lock);
  s.open = false;
  s.idle.wait(guard, [&] { return s.busy == 0; });
  if (s.failure) std::rethrow_exception(s.failure);
}

namespace {

// Examples a thread takes at a time: enough to outweigh the hand-out.
constexpr int kSearchChunk = 64;

}  // namespace

bool searches_can_run_threaded(const structmodel* sm) {
  const model* m = sm->svm_model;
  return m != nullptr && m->kernel_parm.kernel_type == LINEAR && m->linear_weights != nullptr &&
         struct_verbosity <= 2;
}

packed_examples::packed_examples(sample sample) {
  const auto n = static_cast<size_t>(std::max(sample.n, 0));
  first.reserve(n);
  factor.reserve(n);
  truth.reserve(n);
  truth_class.reserve(n);
  largest.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const svector* x = sample.examples[i].x.doc->features;
    first.push_back(entries.size());
    factor.push_back(x->factor);
    truth.push_back(sample.examples[i].y);
    truth_class.push_back(sample.examples[i].y.class_number);
    const word* w = x->entries;
    int32_t most = 0;
    for (; w->feature_number != 0; w++) {
      entries.push_back(*w);
      most = std::max(most, w->feature_number);
    }
    largest.push_back(most);
    entries.push_back(*w);
  }
}

// The model's weights feature-major: row f holds the k classes' weights of
// feature f (0 where the model has none), so that one example's class scores
// read one contiguous row per entry. Every score gets the products of
// linear_class_scores in its order, so the sums are the same.
std::vector<double> feature_major_weights(const model* m, int32_t k, int32_t F) {
  std::vector<double> rows(static_cast<size_t>(F + 1) * std::max(k, 0), 0.0);
  for (int32_t f = 1; f <= F; f++) {
    int32_t feature = f;
    for (int32_t c = 0; c < k; c++, feature += F) {
      if (feature <= m->max_feature_index) {
        rows[static_cast<size_t>(f) * k + c] = m->linear_weights[feature];
      }
    }
  }
  return rows;
}

// sums[c] = sum over the entries, in order, of weight * rows[f * k + c]: each
// sum takes the products one after another, as the scalar loop would; eight
// classes at a time stay in registers (two to a register) across the entries.
#if defined(__x86_64__) && defined(__GNUC__)
#define CORVANE_AVX_SCORES 1
// The same sums, sixteen classes at a time in four AVX registers. Only "avx" is
// targeted, not "fma": a fused multiply-add would round differently.
__attribute__((target("avx"))) int32_t feature_major_scores_avx(const double* rows,
                                                                const word* entries, int32_t k,
                                                                double* sums) {
  int32_t c = 0;
  for (; c + 16 <= k; c += 16) {
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(),
            s3 = _mm256_setzero_pd();
    for (const word* w = entries; w->feature_number != 0; w++) {
      const __m256d weight = _mm256_set1_pd(w->weight);
      const double* row = rows + static_cast<size_t>(w->feature_number) * k + c;
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(weight, _mm256_loadu_pd(row)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(weight, _mm256_loadu_pd(row + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(weight, _mm256_loadu_pd(row + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(weight, _mm256_loadu_pd(row + 12)));
    }
    _mm256_storeu_pd(sums + c, s0);
    _mm256_storeu_pd(sums + c + 4, s1);
    _mm256_storeu_pd(sums + c + 8, s2);
    _mm256_storeu_pd(sums + c + 12, s3);
  }
  for (; c + 4 <= k; c += 4) {
    __m256d s0 = _mm256_setzero_pd();
    for (const word* w = entries; w->feature_number != 0; w++) {
      const double* row = rows + static_cast<size_t>(w->feature_number) * k + c;
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_set1_pd(w->weight), _mm256_loadu_pd(row)));
    }
    _mm256_storeu_pd(sums + c, s0);
  }
  return c;
}

bool has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
#endif

void feature_major_scores(const double* rows, const word* entries, int32_t k, double* sums) {
  int32_t c = 0;
#if defined(CORVANE_AVX_SCORES)
  if (has_avx()) c = feature_major_scores_avx(rows, entries, k, sums);
#endif
#if defined(__SSE2__)
  for (; c + 8 <= k; c += 8) {
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(),
            s3 = _mm_setzero_pd();
    for (const word* w = entries; w->feature_number != 0; w++) {
      const __m128d weight = _mm_set1_pd(w->weight);
      const double* row = rows + static_cast<size_t>(w->feature_number) * k + c;
      s0 = _mm_add_pd(s0, _mm_mul_pd(weight, _mm_loadu_pd(row)));
      s1 = _mm_add_pd(s1, _mm_mul_pd(weight, _mm_loadu_pd(row + 2)));
      s2 = _mm_add_pd(s2, _mm_mul_pd(weight, _mm_loadu_pd(row + 4)));
      s3 = _mm_add_pd(s3, _mm_mul_pd(weight, _mm_loadu_pd(row + 6)));
    }
    _mm_storeu_pd(sums + c, s0);
    _mm_storeu_pd(sums + c + 2, s1);
    _mm_storeu_pd(sums + c + 4, s2);
    _mm_storeu_pd(sums + c + 6, s3);
  }
  for (; c + 2 <= k; c += 2) {
    __m128d s0 = _mm_setzero_pd();
    for (const word* w = entries; w->feature_number != 0; w++) {
      const double* row = rows + static_cast<size_t>(w->feature_number) * k + c;
      s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_set1_pd(w->weight), _mm_loadu_pd(row)));
    }
    _mm_storeu_pd(sums + c, s0);
  }
#endif
  for (; c < k; c++) {
    double sum = 0;
    for (const word* w = entries; w->feature_number != 0; w++) {
      const double weight = w->weight;
      sum += weight * rows[static_cast<size_t>(w->feature_number) * k + c];
    }
    sums[c] = sum;
  }
}

namespace {

// most_violated_class's choice among values[1..k]: the first class with the
// largest value (a NaN never replaces the first). The maximum is found in four
// independent chains, which a serial comparison chain made the searches' slowest
// part; max is exact, so the same class comes out.
int32_t first_largest(const double* values, int32_t k) {
  if (k < 1) return -1;
  double top[4] = {values[1], values[1], values[1], values[1]};
  bool number = values[1] == values[1];
  int32_t c = 2;
  for (; c + 3 <= k; c += 4) {
    for (int32_t lane = 0; lane < 4; lane++) {
      const double v = values[c + lane];
      number = number && v == v;
      top[lane] = top[lane] < v ? v : top[lane];
    }
  }
  for (; c <= k; c++) {
    number = number && values[c] == values[c];
    top[0] = top[0] < values[c] ? values[c] : top[0];
  }
  if (!number) {
    int32_t best_class = 1;
    double best = values[1];
    for (c = 2; c <= k; c++) {
      if (values[c] > best) {
        best = values[c];
        best_class = c;
      }
    }
    return best_class;
  }
  const double largest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  for (c = 1; c < k; c++) {
    if (values[c] == largest) break;
  }
  return c;
}

}  // namespace

void most_violated_classes(search_team& team, const packed_examples& examples,
                           const int32_t* indices, int32_t count, structmodel* sm,
                           struct_learn_parm* sparm, int32_t* classes, double* losses,
                           double* shares, int32_t divisor) {
  const model* m = sm->svm_model;
  const int32_t k = sparm->class_count;
  const int32_t F = sparm->base_feature_count;
  const bool slack_rescaling = sparm->loss_type == 1;
  // Only features 1..F occur in the examples; any other takes the plain form.
  const std::vector<double> rows = feature_major_weights(m, k, F);
  team.for_each(count, kSearchChunk, [&](const parallel::Worker& worker, int j) {
    if ((j + 1) % kInterruptStride == 0) worker.check();
    const int32_t i = indices != nullptr ? indices[j] : j;
    score_buffer buffer(k);
    double* scores = buffer.data();
    const word* entries = &examples.entries[examples.first[i]];
    if (examples.largest[i] <= F) {
      feature_major_scores(rows.data(), entries, k, scores + 1);
      const double factor = examples.factor[i];
      for (int32_t c = 1; c <= k; c++) {
        double total = 0;
        total += scores[c] * factor;
        scores[c] = total - m->b;
      }
    } else {
      linear_class_scores(m, entries, examples.factor[i], k, F, scores);
    }
    const label& y = examples.truth[i];
    const double true_score = slack_rescaling ? scores[y.class_number] : 0;
    // loss(y, c) without a call per class.
    auto loss_of = [&](int32_t c) {
      double value;
      return known_loss(y.class_number, c, sparm, &value) ? value
                                                          : loss(y, label{c, k, nullptr}, sparm);
    };
    for (int32_t c = 1; c <= k; c++) {
      scores[c] =
          slack_rescaling ? (1 - true_score + scores[c]) * loss_of(c) : scores[c] + loss_of(c);
    }
    const int32_t best_class = first_largest(scores, k);
    classes[j] = best_class;
    losses[j] = loss(y, label{best_class, k, nullptr}, sparm);
    if (shares != nullptr) shares[j] = losses[j] / divisor;
  });
}

void add_joint_differences(search_team& team, double* lhs_n, const packed_examples& examples,
                           const int32_t* classes, const double* scales, struct_learn_parm* sparm) {
  const int32_t F = sparm->base_feature_count;
  const auto n = static_cast<int32_t>(examples.first.size());
  // Psi(x, c) lies in class c's block only: a block's entries come from the
  // examples whose true or chosen class is c, added in the serial order. Each
  // block scans the examples itself: a serial pass listing every block's
  // members cost more than the sums.
  const int32_t k = sparm->class_count;
  team.for_each(k, 1, [&](const parallel::Worker& worker, int b) {
    const int32_t c = b + 1;
    // Each block is summed in a buffer of its own: neighbouring blocks share
    // cache lines, which threads writing side by side would pass to and fro.
    // Entry 0 stands for feature 0, which no vector has: it is not read from
    // lhs_n, whose entry there is the block before's last, another thread's.
    std::vector<double> block(static_cast<size_t>(F) + 1, 0.0);
    std::copy(lhs_n + b * F + 1, lhs_n + b * F + F + 1, block.begin() + 1);
    auto add = [&](const word* entries, double factor) {
      for (const word* w = entries; w->feature_number != 0; w++) {
        block[w->feature_number] += w->weight * factor;
      }
    };
    for (int32_t i = 0; i < n; i++) {
      if ((i + 1) % (16 * kInterruptStride) == 0) worker.check();
      const bool chosen = classes[i] == c, truth = examples.truth_class[i] == c;
      if (!chosen && !truth) continue;
      // The factors psi and mult_svector_list give the two list elements,
      // times add_list_n_ns's 1.0.
      const word* entries = &examples.entries[examples.first[i]];
      const double factor = examples.factor[i];
      if (chosen) add(entries, (factor * -scales[i]) * 1.0);
      if (truth) add(entries, (factor * scales[i]) * 1.0);
    }
    std::copy(block.begin() + 1, block.end(), lhs_n + b * F + 1);
  });
}
