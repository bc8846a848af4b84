// Multi-core benchmark of training and prediction: one outer iteration of
// unsupervised training (sparse coding of every document, dictionary learning)
// and prediction of a test corpus, per thread count and coding group size, with a
// check that every run gives the same dictionary, codes and scores bit for bit.
//
// Corpora in the text format Corpus::read_data reads (bench/write_newsgroups_corpus.R):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON
//   cmake --build build-bench --target coding_threads_bench
//   build-bench/coding_threads_bench train.txt test.txt K "1 2 4 8" "1 4"
// Define CORVANE_BENCH_SERIAL_CORE to build it against a core without threads or groups.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "corpus/params.h"
#include "host/scratch_dir.h"
#include "model/corvane.h"
#ifndef CORVANE_BENCH_SERIAL_CORE
#include "numeric/threads.h"
#endif

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t fnv(std::uint64_t hash, const void* data, size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  return hash;
}

std::vector<int> numbers(const char* text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int x; in >> x;) out.push_back(x);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s train.txt test.txt K \"threads...\" \"groups...\"\n", argv[0]);
    return 2;
  }
  Corpus train;
  train.read_data(argv[1]);
  const int K = std::atoi(argv[3]);
  const std::vector<int> thread_counts = numbers(argv[4]);
  const std::vector<int> groups = numbers(argv[5]);
  Params params;
  params.ntopics = K;
  params.class_num = 20;
  params.initial_c = 1;
  params.lambda = 0.1f;
  params.rho = 0.01f;
  params.nfolds = 1;
  params.delta_ell = 360;
  params.supervised = 0;
  params.primal_svm = 1;
  params.var_max_iter = 10;
  params.var_convergence = 1e-4f;
  params.em_max_iter = 0;  // one outer iteration
  params.em_convergence = -1;
  params.svm_alg_type = 2;

  std::printf("K=%d docs=%d terms=%d\n", K, train.num_docs, train.num_terms);
  std::printf("%7s %5s %9s %9s %9s %9s %9s %11s %16s %16s\n", "threads", "group", "coding_s",
              "dict_s", "classif_s", "other_s", "train_s", "predict_d/s", "beta_codes", "scores");
  for (int group : groups) {
    for (int threads : thread_counts) {
      Corpus corpus = train;
      Corvane model;
#ifndef CORVANE_BENCH_SERIAL_CORE
      set_thread_count(threads);
      model.coding_group = group;
#else
      if (threads != 1 || group != 1) continue;
#endif
      ScratchDirectory dir("/tmp");
      const double start = now();
      model.train("random", dir.path(), &corpus, &params);
      const double train_s = now() - start;

      Corpus test;
      test.read_data(argv[2]);
      std::vector<double> codes;
      const double predict_start = now();
      model.predictTest(&test, &params, &codes);
      const double predict_s = now() - predict_start;

      // Beta and the prediction codes depend on coding and dictionary learning only;
      // the scores also on the classifier step, whose solver keeps settings for the
      // process: compare them between runs in fresh processes.
      std::uint64_t hash = 1469598103934665603ull, scores = hash;
      for (const auto& row : model.beta) hash = fnv(hash, row.data(), row.size() * sizeof(double));
      hash = fnv(hash, codes.data(), codes.size() * sizeof(double));
      for (const Document& doc : test.docs)
        scores = fnv(scores, doc.class_scores.data(), doc.class_scores.size() * sizeof(double));
      const TrainingProfile& p = model.profile;
      std::printf("%7d %5d %9.3f %9.3f %9.3f %9.3f %9.3f %11.0f %016llx %016llx\n", threads, group,
                  p.coding_seconds, p.dict_seconds, p.classifier_seconds,
                  train_s - p.coding_seconds - p.dict_seconds - p.classifier_seconds, train_s,
                  test.num_docs / predict_s, static_cast<unsigned long long>(hash),
                  static_cast<unsigned long long>(scores));
      std::fflush(stdout);
    }
  }
  return 0;
}
