# Stops and limits: time limits reach R as R's error, interrupts as interrupts,
# inside long coding too; memory does not follow a hostile term id; failed
# writes and impossible sizes end the call with a clear error. Cases that would
# hang or exhaust memory when broken run in a child R with a hard timeout.

# A one-document model, and the call that codes that document for ever:
# only an interrupt check inside its passes can stop it.
endless_setup <- c(
  "docs <- list(matrix(c(0L, 3L, 1L, 2L, 2L, 1L, 3L, 4L), nrow = 2L))",
  "model <- corvane_train(docs, ntopics = 3L, em_max_iter = 1L, init = 'uniform')",
  "outcome <- function(expr) tryCatch({ expr; 'finished' },",
  "  error = function(e) paste('error:', conditionMessage(e)),",
  "  interrupt = function(e) 'interrupt')",
  "parent <- tempfile(); dir.create(parent)")

test_that("a time limit inside one document's passes is R's error, and the next call works", {
  out <- run_child(c(endless_setup,
    "limited <- function(expr) { setTimeLimit(elapsed = 1, transient = TRUE); on.exit(setTimeLimit()); outcome(expr) }",
    "cat('predict:', limited(corvane_predict(model, docs, var_max_iter = .Machine$integer.max,",
    "    convergence = -Inf, model_dir = parent)), '\\n')",
    "cat('train:', limited(corvane_train(docs, ntopics = 3L, var_max_iter = .Machine$integer.max,",
    "    convergence = -Inf, init = 'uniform', model_dir = parent)), '\\n')",
    "caught <- try({ setTimeLimit(elapsed = 1, transient = TRUE); corvane_predict(model, docs,",
    "    var_max_iter = .Machine$integer.max, convergence = -Inf, model_dir = parent) }, silent = TRUE)",
    "setTimeLimit()",
    "cat('try:', class(caught), '\\n')",
    "cat('left:', length(list.files(parent, all.files = TRUE, no.. = TRUE)), '\\n')",
    "cat('next:', nrow(corvane_predict(model, docs, model_dir = parent)), '\\n')"))
  expect_true("predict: error: reached elapsed time limit " %in% out, info = paste(out, collapse = "\n"))
  expect_true("train: error: reached elapsed time limit " %in% out, info = paste(out, collapse = "\n"))
  expect_true("try: try-error " %in% out)
  expect_true("left: 0 " %in% out)
  expect_true("next: 1 " %in% out)
})

test_that("a user interrupt inside one document's passes is still an interrupt", {
  out <- run_child(c(endless_setup,
    "system(sprintf('(sleep 0.5; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
    "cat('predict:', outcome(corvane_predict(model, docs, var_max_iter = .Machine$integer.max,",
    "    convergence = -Inf, model_dir = parent)), '\\n')",
    "cat('left:', length(list.files(parent, all.files = TRUE, no.. = TRUE)), '\\n')",
    "cat('next:', nrow(corvane_predict(model, docs, model_dir = parent)), '\\n')"))
  expect_true("predict: interrupt " %in% out, info = paste(out, collapse = "\n"))
  expect_true("left: 0 " %in% out)
  expect_true("next: 1 " %in% out)
})

test_that("a huge term id in prediction costs no memory and scores as the last term", {
  out <- run_child(c(
    "docs <- list(matrix(c(0L, 3L, 1L, 2L, 2L, 1L, 3L, 4L), nrow = 2L))",
    "model <- corvane_train(docs, ntopics = 3L, em_max_iter = 1L, init = 'uniform')",
    "model[[5L]] <- c(0.5, -1, 2, 1, 0.25, -0.5)",
    "model[[1L]][7L] <- 0.1",
    "model[[2L]][2L] <- 2L",
    "model[[4L]] <- numeric(2L)",
    "peak <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "last <- corvane_predict(model, list(matrix(c(0L, 3L, 3L, 2L), nrow = 2L)))",
    "before <- peak()",
    "huge <- corvane_predict(model, list(matrix(c(0L, 3L, 10000000L, 2L), nrow = 2L)))",
    "cat('identical:', identical(last, huge), '\\n')",
    "cat('nonzero:', any(huge != 0), '\\n')",
    "cat('growth_mb:', round(peak() - before), '\\n')"))
  skip_if_not(file.exists("/proc/self/status"))
  expect_true("identical: TRUE " %in% out, info = paste(out, collapse = "\n"))
  expect_true("nonzero: TRUE " %in% out)
  growth <- as.numeric(sub("growth_mb: ", "", grep("^growth_mb:", out, value = TRUE)))
  expect_lt(growth, 20)  # mapped late, the id asked for about 800 MB
})

test_that("a write that fails ends training with the file's name and leaves nothing", {
  skip_if(Sys.which("bash") == "")
  # A file-size limit makes the dictionary file (about 600 kB) fail part-way;
  # with SIGXFSZ ignored, the write reports the error instead of killing R.
  out <- run_child(c(
    "set.seed(1)",
    "docs <- lapply(1:50, function(i) matrix(c(rbind(sort(sample.int(2000L, 20L)) - 1L, 2L)), nrow = 2L))",
    "parent <- tempfile(); dir.create(parent)",
    "r <- tryCatch(corvane_train(docs, ntopics = 20L, em_max_iter = 0L, init = 'uniform',",
    "    model_dir = parent), error = function(e) conditionMessage(e))",
    "cat('message:', r, '\\n')",
    "cat('left:', length(list.files(parent, all.files = TRUE, no.. = TRUE)), '\\n')",
    "unlink(parent, recursive = TRUE)"),
    shell_prefix = "trap '' XFSZ; ulimit -f 200;")
  message <- grep("^message:", out, value = TRUE)
  expect_match(message, "^message: Cannot write file .*/s20_c1_f1_s0_tmp[^/]*/final\\.beta\\. $",
               info = paste(out, collapse = "\n"))
  expect_true("left: 0 " %in% out)
})

test_that("sizes that cannot fit end training with an out-of-memory error", {
  docs <- tiny_documents()
  expect_error(call_train(train_args(docs, ntopics_ = .Machine$integer.max)),
               "Out of memory! A dictionary of 6 terms by 2147483647 topics is too large.",
               fixed = TRUE)
  # One huge id is a huge vocabulary: refused before anything is allocated.
  for (id in c(1500000000L, .Machine$integer.max)) {
    expect_error(call_train(train_args(list(doc_matrix(c(0L, id))), labels = 0L)),
                 "^Out of memory! A dictionary of [0-9]+ terms by 2 topics is too large\\.$")
  }
  # The R function's random start is not drawn for such a dictionary either.
  expect_error(corvane_train(list(doc_matrix(c(0L, 1500000000L))), ntopics = 2L),
               "Out of memory! A dictionary of 1500000001 terms by 2 topics is too large.",
               fixed = TRUE)
})

test_that("corvane_train refuses an empty corpus", {
  expect_error(corvane_train(list()), "corvane_train needs at least one document.",
               fixed = TRUE)
})

# Sixty short documents of three classes whose classifier, with a large C,
# works for many minutes: its quadratic programs get harder with every
# iteration (see ?corvane_train, "Training time with supervision").
slow_classifier_setup <- c(
  "set.seed(5)",
  "labels <- rep(0:2, length.out = 60L)",
  "docs <- lapply(labels, function(t) {",
  "  p <- rep(1, 50L); p[t * 10L + 1:10] <- 4",
  "  counts <- tabulate(sample.int(50L, 30L, replace = TRUE, prob = p), 50L)",
  "  present <- which(counts > 0L)",
  "  rbind(as.integer(present - 1L), as.integer(counts[present])) })",
  "parent <- tempfile(); dir.create(parent)",
  "slow <- function() corvane_train(docs, labels, ntopics = 3L, initial_c = 100, supervised = TRUE,",
  "  svm_alg_type = 3L, em_max_iter = 3L, init = 'uniform', model_dir = parent)",
  "quick <- function() corvane_train(docs, labels, ntopics = 3L, delta_ell = 1, supervised = TRUE,",
  "  em_max_iter = 1L, init = 'uniform', model_dir = parent)",
  "fingerprint <- function(m) paste(format(unlist(m[-length(m)]), digits = 17), collapse = ',')",
  "outcome <- function(expr) tryCatch({ expr; 'finished' },",
  "  error = function(e) paste('error:', conditionMessage(e)),",
  "  interrupt = function(e) 'interrupt')",
  "before <- fingerprint(quick())",
  # corvane() solves its working sets densely; so large a cost keeps its first
  # classifier step going for minutes.
  "slow_dense <- function() corvane(docs, factor(labels), ntopics = 3L, initial_c = 1e7,",
  "  delta_ell = 360, em_max_iter = 3L, init = 'uniform', verbose = FALSE)")

test_that("a time limit or an interrupt inside a slow classifier step ends training cleanly", {
  out <- run_child(c(slow_classifier_setup,
    "cat('limit:', { setTimeLimit(elapsed = 2, transient = TRUE); outcome(slow()) }, '\\n')",
    "setTimeLimit()",
    "system(sprintf('(sleep 2; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
    "cat('interrupt:', outcome(slow()), '\\n')",
    "cat('dense limit:', { setTimeLimit(elapsed = 2, transient = TRUE); outcome(slow_dense()) }, '\\n')",
    "setTimeLimit()",
    "system(sprintf('(sleep 2; kill -INT %d) >/dev/null 2>&1 &', Sys.getpid()))",
    "cat('dense interrupt:', outcome(slow_dense()), '\\n')",
    "cat('left:', length(list.files(parent, all.files = TRUE, no.. = TRUE)), '\\n')",
    "cat('next:', identical(fingerprint(quick()), before), '\\n')"), timeout = 60)
  expect_true("limit: error: reached elapsed time limit " %in% out, info = paste(out, collapse = "\n"))
  expect_true("interrupt: interrupt " %in% out, info = paste(out, collapse = "\n"))
  expect_true("dense limit: error: reached elapsed time limit " %in% out,
              info = paste(out, collapse = "\n"))
  expect_true("dense interrupt: interrupt " %in% out, info = paste(out, collapse = "\n"))
  expect_true("left: 0 " %in% out)
  expect_true("next: TRUE " %in% out)
})
