# Drives every kind of failure of the native routines once, for a valgrind run
# that checks nothing the package allocated is left behind.
library(corvane)
docs <- list(matrix(c(0L, 2L, 3L, 1L), nrow = 2L), matrix(c(1L, 4L), nrow = 2L))
parent <- tempfile("valgrind-")
dir.create(parent)
try_quietly <- function(expr) invisible(tryCatch(expr, error = function(e) NULL,
                                                 interrupt = function(e) NULL))

model <- corvane_train(docs, c(0L, 1L), ntopics = 2, em_max_iter = 2, model_dir = parent)
try_quietly(corvane_train(docs, c(0L, 1L), ntopics = c(2L, 2L)))
try_quietly(corvane_train(docs, c(0L, 5L), ntopics = 2))
try_quietly(corvane_train(docs, c(0L, 1L), ntopics = 2, initial_c = 0))
supervised <- corvane_train(docs, c(0L, 1L), ntopics = 2, em_max_iter = 2, supervised = TRUE,
                            svm_alg_type = 0L, model_dir = parent)
try_quietly(corvane_train(c(docs, list(matrix(-1L, 2L, 1L))), ntopics = 2))
try_quietly(corvane_train(docs, ntopics = 2, model_dir = file.path(parent, "missing")))
scores <- corvane_predict(model, docs, model_dir = parent)
# Settings refused by name: NA in prediction, beyond single precision in training.
try_quietly(corvane_predict(model, docs, var_max_iter = NA_integer_, model_dir = parent))
try_quietly(corvane_train(docs, c(0L, 1L), ntopics = 2, lambda = 1e39, model_dir = parent))
broken <- model
broken[[5L]] <- numeric(1L)
try_quietly(corvane_predict(broken, docs, model_dir = parent))
try_quietly(corvane_predict(model, docs, class_num = 7L, model_dir = parent))
big <- rep(docs, 300L)
local({  # a transient limit lasts for one top-level call only
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(corvane_train(big, ntopics = 10, em_max_iter = 100000L, em_convergence = -1,
                            model_dir = parent))
  setTimeLimit()
})
local({  # interrupted with the classifier inside the loop
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(corvane_train(big, rep(0:1, 300L), ntopics = 10, supervised = TRUE,
                            em_max_iter = 100000L, em_convergence = -1, model_dir = parent))
  setTimeLimit()
})
# The model class: training with its record and echo, prediction with codes,
# and the same failures through those routines.
fitted <- corvane(docs, c("a", "b"), ntopics = 2, em_max_iter = 2, verbose = TRUE,
                  model_dir = parent)
codes <- predict(fitted, docs, type = "codes")
try_quietly(corvane:::call_native(corvane:::C_corvaneTrainRecord,
                                  list(docs, NULL, 2L, 1L, 1, 0.1, 0.01, 1L, 360, FALSE, TRUE,
                                       20L, 1e-4, 2L, 1e-4, 2L, parent, matrix(-1, 5L, 2L),
                                       TRUE)))
broken_fit <- fitted
broken_fit$model[[2L]][1L] <- 3L
try_quietly(corvane:::call_native(corvane:::C_corvaneTestCodes,
                                  list(broken_fit$model, docs, NULL, 2L, 2L, 1, 0.1, 0.01, 1L,
                                       360, FALSE, TRUE, 20L, 1e-4, 2L, 1e-4, 2L, parent)))
local({
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(capture.output(corvane(big, ntopics = 10, em_max_iter = 100000L,
                                     em_convergence = -1, verbose = TRUE, model_dir = parent)))
  setTimeLimit()
})
local({  # a time limit inside one document's passes
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(corvane_predict(model, docs, var_max_iter = .Machine$integer.max,
                              convergence = -Inf, model_dir = parent))
  setTimeLimit()
})
try_quietly(corvane_train(list(matrix(c(1500000000L, 1L), nrow = 2L)), ntopics = 2,
                          model_dir = parent))
# The SVM learners: an error and an interrupt inside the optimiser.
set.seed(3)
x <- matrix(rnorm(1200), 600)
y <- ifelse(x[, 1] + rnorm(600) > 0, 1, -1)
rows <- corvane:::svm_rows(x)
try_quietly(.Call(corvane:::C_corvaneSvmLearn, rows$row_start, rows$feature, rows$value, y, 1L,
                  c(9, 1, 3, 1, 1), c(1, 0.1, 0.001, 1, 1, 0)))
local({
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(corvane:::svm_learn(x, y, kernel = "rbf", gamma = 50, cost = 1000,
                                  tolerance = 1e-9))
  setTimeLimit()
})
# The classifier alone: a fit, a refused setting, and an interrupt in its learner.
codes <- abs(matrix(rnorm(1800), 600))
classes <- as.integer((codes[, 1] > codes[, 2]) + (codes[, 3] > 1))
fit <- .Call(corvane:::C_corvaneClassifier, codes, classes, 3L, 1, 1, 0.1, 2L)
try_quietly(.Call(corvane:::C_corvaneClassifier, codes, classes, 3L, 1, 1, -1, 2L))
local({
  setTimeLimit(elapsed = 0.3, transient = TRUE)
  try_quietly(.Call(corvane:::C_corvaneClassifier, codes * 1000, classes, 3L, 100, 360, 1e-6, 2L))
  setTimeLimit()
})
# The classifier on parts: in this process, a refused setting and a part refused
# as it is made; on parts reached through R calls, a share of the wrong shape and
# a call that fails, each inside the learner.
halves <- list(1:300, 301:600)
parts <- lapply(halves, function(i) .Call(corvane:::C_corvaneClassifierPart, codes[i, ],
                                          classes[i])$part)
fit <- .Call(corvane:::C_corvaneClassifierParts, parts, classes, 3L, 3L, 1, 1, 0.1, 2L)
try_quietly(.Call(corvane:::C_corvaneClassifierParts, parts, classes, 3L, 3L, 1, 1, -1, 2L))
try_quietly(.Call(corvane:::C_corvaneClassifierPart, -codes, classes))
searched <- function(search) {
  list(classifier_start = function() lapply(halves, function(i) c(300L, 3L, 3L)),
       classifier_search = search, classifier_finish = function(...) NULL)
}
for (search in list(function(w, query, live) list(list(lhs = 1, rhs = 1)),
                    function(w, query, live) stop("a worker failed"))) {
  try_quietly(.Call(corvane:::C_corvaneClassifierShards, searched(search), c(300L, 300L), classes,
                    3L, 3L, 1, 1, 0.1, 2L))
}
rm(parts)
# Shards: trained in this process, a shard refused as it opens, a shard pass
# whose R function fails inside the native training, and an interrupt.
shards <- corvane_shards(list(docs[1L], docs[2L]))
sharded <- corvane(shards, c("a", "b"), ntopics = 2, em_max_iter = 2, verbose = FALSE,
                   model_dir = parent)
settings <- list(2L, 1L, 1, 0.1, 0.01, 1L, 10, FALSE, TRUE, 5L, 1e-4, 2L, 1e-4, 2L)
try_quietly(do.call(.Call, c(list(corvane:::C_corvaneShardOpen, docs, NULL, 1L), settings)))
shard <- do.call(.Call, c(list(corvane:::C_corvaneShardOpen, docs, NULL, 5L), settings))
try_quietly(.Call(corvane:::C_corvaneShardEvaluate, shard, numeric(3)))
failing <- list(code = function(...) stop("a worker failed"), evaluate = function(beta) NULL,
                word_topics = function() NULL)
try_quietly(do.call(.Call, c(list(corvane:::C_corvaneTrainShards, failing, c(1L, 1L), 5L, NULL),
                             settings, list(parent, NULL, FALSE, NULL, NULL))))
local({
  setTimeLimit(elapsed = 0.5, transient = TRUE)
  try_quietly(corvane(corvane_shards(list(big[1:300], big[301:600])), ntopics = 10,
                      em_max_iter = 100000L, em_convergence = -1, verbose = FALSE,
                      model_dir = parent))
  setTimeLimit()
})
stopifnot(length(list.files(parent, all.files = TRUE, no.. = TRUE)) == 0L)
unlink(parent, recursive = TRUE)
cat("error paths done\n")
