# Unsupervised training and prediction on 20 Newsgroups at corvane's thread
# count against text2vec's WarpLDA, measured fairly: corvane and the peer run
# alternately (A B A B), one fresh process at a time, with the load average
# beside every figure and the ratio given per round.
#
#   R_LIBS=<peers> Rscript bench/pace_warplda.R [K values] [rounds]
#   R_LIBS=<peers> Rscript bench/pace_warplda.R 20,100 5          # the default
#
# Per round and K: corvane with 1 and 3 outer iterations, WarpLDA with 5 and
# 55. The marginal cost of an iteration is the difference over the extra
# iterations; a call's fixed cost (set-up, the coding after the loop, output)
# is the whole 1-iteration corvane() call less one marginal iteration
# (native_fixed_s: the native training routine's part of it). Best of the rounds is
# what the goals compare. Then, once per K, corvane on one thread (the
# dictionary step's speed-up), and at K = 20 a converged corvane model against
# 200 WarpLDA iterations.
#
# Environment: BENCH_THREADS (corvane's threads, default 8), BENCH_CONVERGE=0
# (no converged run), BENCH_OUT (markdown file, default bench/pace_results.md),
# CORVANE_BENCH_DATA (the corpus folder).

settings <- list(lambda = 0.1, rho = 0.01, var_max_iter = 10L)

data_dir <- function() {
  given <- Sys.getenv("CORVANE_BENCH_DATA")
  if (nzchar(given)) return(given)
  for (dir in c("../shared/data", "../../shared/data", "/work/shared/data")) {
    if (file.exists(file.path(dir, "newsgroup.train.documents.rda"))) return(dir)
  }
  stop("set CORVANE_BENCH_DATA to the folder of newsgroup.train.documents.rda")
}

load_corpus <- function() {
  env <- new.env()
  load(file.path(data_dir(), "newsgroup.train.documents.rda"), envir = env)
  load(file.path(data_dir(), "newsgroup.test.documents.rda"), envir = env)
  train <- env$newsgroup.train.documents
  V <- max(vapply(train, function(d) if (ncol(d) > 0L) d[1L, ncol(d)] + 1L else 0L, 0L))
  # Test words outside the training vocabulary are dropped for both systems alike.
  test <- lapply(env$newsgroup.test.documents, function(d) d[, d[1L, ] < V, drop = FALSE])
  list(train = train, test = test[vapply(test, ncol, 0L) > 0L], V = V)
}

load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])

elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

# ---- one measurement per child process ----

child_corvane <- function(K, threads, iterations) {
  suppressPackageStartupMessages(library(corvane))
  corpus <- load_corpus()
  corvane_threads(threads)
  load_before <- load_average()
  set.seed(1)
  # em_max_iter counts the iterations after the first.
  call_s <- elapsed(model <- corvane(corpus$train, ntopics = K, lambda = settings$lambda,
                                     rho = settings$rho, var_max_iter = settings$var_max_iter,
                                     em_max_iter = iterations - 1L, em_convergence = -1,
                                     verbose = FALSE))
  profile <- as.list(corvane:::last_training_profile())
  predict_s <- elapsed(corvane_predict(model$model, corpus$test,
                                       var_max_iter = settings$var_max_iter,
                                       lambda = settings$lambda, rho = settings$rho))
  data.frame(system = "corvane", K = K, threads = corvane_threads(), iterations = profile$iterations,
             seconds = call_s, native_s = model$time, dictionary_s = profile$dict_seconds,
             coding_s = profile$coding_seconds, predict_s = predict_s, load = load_before)
}

child_converge <- function(K, threads) {
  suppressPackageStartupMessages(library(corvane))
  corpus <- load_corpus()
  corvane_threads(threads)
  load_before <- load_average()
  set.seed(1)
  seconds <- elapsed(model <- corvane(corpus$train, ntopics = K, lambda = settings$lambda,
                                      rho = settings$rho, var_max_iter = settings$var_max_iter,
                                      verbose = FALSE))
  data.frame(system = "corvane", K = K, threads = corvane_threads(),
             iterations = model$iterations, seconds = seconds, status = model$status,
             load = load_before)
}

child_warp <- function(K, iterations) {
  suppressPackageStartupMessages(library(text2vec))
  corpus <- load_corpus()
  dgc <- function(docs) {
    i <- rep.int(seq_along(docs), vapply(docs, ncol, 0L))
    j <- unlist(lapply(docs, function(d) d[1L, ]), use.names = FALSE) + 1L
    x <- as.numeric(unlist(lapply(docs, function(d) d[2L, ]), use.names = FALSE))
    Matrix::sparseMatrix(i = i, j = j, x = x, dims = c(length(docs), corpus$V),
                         dimnames = list(as.character(seq_along(docs)),
                                         as.character(seq_len(corpus$V) - 1L)))
  }
  train <- dgc(corpus$train)
  test <- dgc(corpus$test)
  load_before <- load_average()
  set.seed(1)
  lda <- LDA$new(n_topics = K)
  seconds <- elapsed(lda$fit_transform(train, n_iter = iterations, convergence_tol = -1,
                                       progressbar = FALSE))
  set.seed(1)
  predict_s <- elapsed(lda$transform(test, progressbar = FALSE))
  data.frame(system = "WarpLDA", K = K, threads = 1L, iterations = iterations,
             seconds = seconds, native_s = seconds, dictionary_s = NA_real_, coding_s = NA_real_,
             predict_s = predict_s, load = load_before)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--child") {
  n <- as.integer(args[-(1:3)])
  row <- switch(args[[3L]],
                corvane = child_corvane(n[1L], n[2L], n[3L]),
                converge = child_converge(n[1L], n[2L]),
                warp = child_warp(n[1L], n[2L]))
  saveRDS(row, args[[2L]])
  quit(save = "no")
}

# ---- the parent: the rounds, then the tables ----

Ks <- if (length(args) >= 1L) as.integer(strsplit(args[[1L]], ",")[[1L]]) else c(20L, 100L)
rounds <- if (length(args) >= 2L) as.integer(args[[2L]]) else 5L
threads <- as.integer(Sys.getenv("BENCH_THREADS", "8"))
out_file <- Sys.getenv("BENCH_OUT", "bench/pace_results.md")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")
started_at <- Sys.time()

run_child <- function(kind, ...) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  message(format(Sys.time(), "%H:%M:%S "), kind, " ", paste(c(...), collapse = " "))
  log <- suppressWarnings(system2(rscript, c(script, "--child", out, kind, ...),
                                  stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) stop(kind, " failed: ", paste(utils::tail(log, 3L), collapse = " / "))
  readRDS(out)
}

marginal_rows <- list()
for (K in Ks) {
  for (round in seq_len(rounds)) {
    c1 <- run_child("corvane", K, threads, 1L)
    w5 <- run_child("warp", K, 5L)
    c3 <- run_child("corvane", K, threads, 3L)
    w55 <- run_child("warp", K, 55L)
    corvane_marginal <- (c3$seconds - c1$seconds) / (c3$iterations - c1$iterations)
    warp_marginal <- (w55$seconds - w5$seconds) / 50
    marginal_rows[[length(marginal_rows) + 1L]] <- data.frame(
      K = K, round = round, corvane_s = corvane_marginal,
      corvane_load = sprintf("%.1f / %.1f", c1$load, c3$load), warp_s = warp_marginal,
      warp_load = sprintf("%.1f / %.1f", w5$load, w55$load),
      ratio = corvane_marginal / warp_marginal,
      fixed_s = c1$seconds - corvane_marginal, fixed_in_iterations = c1$seconds / corvane_marginal - 1,
      native_fixed_s = c1$native_s - corvane_marginal,
      dictionary_s = c3$dictionary_s / c3$iterations, coding_s = c3$coding_s / c3$iterations,
      predict_ratio = w55$predict_s / c3$predict_s)
  }
}
marginal <- do.call(rbind, marginal_rows)

one_thread <- do.call(rbind, lapply(Ks, function(K) {
  one <- run_child("corvane", K, 1L, 3L)
  many <- marginal[marginal$K == K, ]
  data.frame(K = K, load = one$load, dictionary_1_s = one$dictionary_s / one$iterations,
             dictionary_s = min(many$dictionary_s),
             speedup = one$dictionary_s / one$iterations / min(many$dictionary_s),
             coding_1_s = one$coding_s / one$iterations, coding_s = min(many$coding_s),
             coding_speedup = one$coding_s / one$iterations / min(many$coding_s))
}))

converge <- NULL
if (Sys.getenv("BENCH_CONVERGE") != "0") {
  model <- run_child("converge", 20L, threads)
  warp <- run_child("warp", 20L, 200L)
  converge <- data.frame(K = 20L, corvane_iterations = model$iterations, status = model$status,
                         corvane_s = model$seconds, corvane_load = model$load,
                         warp_200_s = warp$seconds, warp_load = warp$load,
                         ratio = model$seconds / warp$seconds)
}

markdown <- function(df) {
  cells <- lapply(df, function(x) {
    if (is.numeric(x) && !is.integer(x)) x <- formatC(x, format = "f", digits = 3)
    as.character(x)
  })
  c(paste0("| ", paste(names(df), collapse = " | "), " |"),
    paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
    paste0("| ", do.call(paste, c(cells, sep = " | ")), " |"))
}

best <- do.call(rbind, lapply(split(marginal, marginal$K), function(rows) {
  data.frame(K = rows$K[1L], best_corvane_s = min(rows$corvane_s), best_warp_s = min(rows$warp_s),
             best_ratio = min(rows$corvane_s) / min(rows$warp_s),
             median_ratio = stats::median(rows$ratio), best_fixed_in_iterations =
               min(rows$fixed_in_iterations), best_predict_ratio = max(rows$predict_ratio))
}))
git_head <- suppressWarnings(tryCatch(system2("git", c("rev-parse", "--short", "HEAD"),
                                              stdout = TRUE, stderr = FALSE),
                                      error = function(e) character()))
lines <- c(
  "# corvane against WarpLDA, alternating",
  "",
  sprintf("%s to %s; nproc %d; %s; corvane %s%s at %d threads; WarpLDA single-threaded.",
          format(started_at, "%Y-%m-%d %H:%M"), format(Sys.time(), "%H:%M %Z"),
          parallel::detectCores(), R.version.string, as.character(utils::packageVersion("corvane")),
          if (length(git_head) == 1L) sprintf(" (commit %s)", git_head) else "", threads),
  sprintf(paste0("11,269 training documents without labels, lambda %g, rho %g, var_max_iter %d; ",
                 "`load` is the 1-minute load average when each process started; prediction: ",
                 "the test documents, corvane_predict(var_max_iter = %d) against WarpLDA's ",
                 "transform() (ratio of seconds)."),
          settings$lambda, settings$rho, settings$var_max_iter, settings$var_max_iter),
  "", "## Marginal seconds per iteration, per round", "", markdown(marginal),
  "", "## Best of the rounds", "", markdown(best),
  "", "## Dictionary step and coding: one thread against the best round", "", markdown(one_thread))
if (!is.null(converge)) {
  lines <- c(lines, "", "## Time to a converged model (default em_convergence) against 200 WarpLDA iterations",
             "", markdown(converge))
}
writeLines(lines, out_file)
cat(lines, sep = "\n")
