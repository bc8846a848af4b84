# Training and prediction on 20 Newsgroups at several thread counts, with
# topicmodels' VEM and text2vec's WarpLDA measured in the same run as peers.
# Every configuration runs in a fresh Rscript, so its peak resident memory
# (VmHWM) is its own and no thread or solver state carries over.
#
#   Rscript bench/threads_newsgroups.R [K values] [thread counts]
#   Rscript bench/threads_newsgroups.R 20,50,100 1,2,4,8,all      # the default
#
# Environment: BENCH_QUICK=1 (K = 20, threads 1 and 2, no converged run),
# BENCH_ITERATIONS (outer iterations per configuration, default 3),
# BENCH_CONVERGE=0/1 (the run to convergence, default on unless quick),
# BENCH_CONVERGE_K (default 20), BENCH_CONVERGE_MAX (iteration cap, default 300),
# BENCH_WARP_LONG (WarpLDA iterations at that K, default 200),
# BENCH_WARP_ITERATIONS (at the other K, default 50), BENCH_PEERS=0 (no peers),
# BENCH_VEM_MAX_K (default 50: a VEM fit holds 4.6 GiB at K = 20, 10.3 GiB at 50),
# BENCH_VEM_TEST_DOCS (sampled test documents for posterior(), default 2000),
# BENCH_OUT (markdown file, default bench/threads_results.md),
# CORVANE_BENCH_DATA (the corpus folder).
#
# The corpus is trained without labels: with labels, the classifier step
# after the loop costs minutes on its own and is single-threaded by design.
# Without corvane_threads() in the installed package only one thread is run.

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
  dir <- data_dir()
  env <- new.env()
  load(file.path(dir, "newsgroup.train.documents.rda"), envir = env)
  load(file.path(dir, "newsgroup.test.documents.rda"), envir = env)
  train <- env$newsgroup.train.documents
  V <- max(vapply(train, function(d) if (ncol(d) > 0L) d[1L, ncol(d)] + 1L else 0L, 0L))
  # Test words outside the training vocabulary are dropped for every system alike.
  test <- lapply(env$newsgroup.test.documents, function(d) d[, d[1L, ] < V, drop = FALSE])
  test <- test[vapply(test, ncol, 0L) > 0L]
  list(train = train, test = test, V = V)
}

peak_mib <- function() {
  status <- readLines("/proc/self/status")
  as.integer(round(as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024))
}

load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
}

# Elapsed seconds and the ratio of CPU to elapsed time (the cores kept busy).
timed <- function(expr) {
  start <- proc.time()
  value <- force(expr)
  used <- proc.time() - start
  elapsed <- used[["elapsed"]]
  cpu <- sum(used[c("user.self", "sys.self")], used[c("user.child", "sys.child")], na.rm = TRUE)
  list(value = value, seconds = elapsed, cpu_ratio = round(cpu / max(elapsed, 1e-9), 2))
}

has_threads <- function() {
  requireNamespace("corvane", quietly = TRUE) &&
    exists("corvane_threads", envir = asNamespace("corvane"), inherits = FALSE)
}

# Sets the thread count and returns the one in effect afterwards.
use_threads <- function(n) {
  if (!has_threads()) return(1L)
  set <- get("corvane_threads", envir = asNamespace("corvane"))
  set(n)
  as.integer(set(n))
}

# Where the last training call's time went, from the driver's own timers.
training_profile <- function() {
  ns <- asNamespace("corvane")
  if (exists("last_training_profile", envir = ns, inherits = FALSE)) {
    return(get("last_training_profile", envir = ns)())
  }
  .Call(get("C_corvaneLastProfile", envir = ns))
}

# ---- one configuration per child process ----

child_corvane <- function(K, threads, iterations) {
  library(corvane)
  corpus <- load_corpus()
  in_effect <- use_threads(threads)
  load_before <- load_average()
  set.seed(1)
  fit <- timed(corvane(corpus$train, ntopics = K, lambda = settings$lambda, rho = settings$rho,
                       var_max_iter = settings$var_max_iter, em_max_iter = iterations - 1L,
                       em_convergence = -1, verbose = FALSE))
  model <- fit$value
  profile <- training_profile()
  n <- as.integer(profile[["iterations"]])
  total <- model$time  # the native training call alone
  other <- total - profile[["coding_seconds"]] - profile[["dict_seconds"]] -
    profile[["classifier_seconds"]]
  pred <- timed(corvane_predict(model$model, corpus$test, var_max_iter = settings$var_max_iter,
                                lambda = settings$lambda, rho = settings$rho))
  data.frame(K = K, threads = in_effect, iterations = n,
             coding = profile[["coding_seconds"]] / n, dictionary = profile[["dict_seconds"]] / n,
             classifier = profile[["classifier_seconds"]] / n, other = other / n,
             iteration = total / n, train_s = total, train_cpu = fit$cpu_ratio,
             predict_docs_per_s = length(corpus$test) / pred$seconds, predict_cpu = pred$cpu_ratio,
             peak_MiB = peak_mib(), load = load_before)
}

child_converge <- function(K, threads, cap) {
  library(corvane)
  corpus <- load_corpus()
  in_effect <- use_threads(threads)
  load_before <- load_average()
  set.seed(1)
  model <- corvane(corpus$train, ntopics = K, lambda = settings$lambda, rho = settings$rho,
                   var_max_iter = settings$var_max_iter, em_max_iter = cap, verbose = FALSE)
  data.frame(K = K, threads = in_effect, iterations = model$iterations, status = model$status,
             last_change = signif(model$trace$change[nrow(model$trace)], 3),
             seconds = model$time, peak_MiB = peak_mib(), load = load_before)
}

triplets <- function(docs, V) {
  list(i = rep.int(seq_along(docs), vapply(docs, ncol, 0L)),
       j = unlist(lapply(docs, function(d) d[1L, ]), use.names = FALSE) + 1L,
       v = unlist(lapply(docs, function(d) d[2L, ]), use.names = FALSE),
       nrow = length(docs), ncol = V, names = list(NULL, as.character(seq_len(V) - 1L)))
}

# A seeded sample of the test documents, for a peer too slow to score them all.
test_sample <- function(test, n) {
  if (n <= 0L || n >= length(test)) return(test)
  set.seed(2)
  test[sort(sample.int(length(test), n))]
}

child_vem <- function(K, test_docs) {
  # Gigabytes per fit: should memory run out, this process is the one to go.
  try(writeLines("1000", "/proc/self/oom_score_adj"), silent = TRUE)
  suppressPackageStartupMessages(library(topicmodels))
  corpus <- load_corpus()
  stm <- function(docs) {
    t <- triplets(docs, corpus$V)
    slam::simple_triplet_matrix(t$i, t$j, t$v, t$nrow, t$ncol, dimnames = t$names)
  }
  train <- stm(corpus$train[vapply(corpus$train, ncol, 0L) > 0L])
  test <- stm(test_sample(corpus$test, test_docs))
  load_before <- load_average()
  fit <- timed(LDA(train, k = K, method = "VEM", control = list(seed = 1L, em = list(iter.max = 1L))))
  post <- timed(posterior(fit$value, newdata = test))
  data.frame(K = K, peer = "topicmodels VEM", threads = 1L, iterations = fit$value@iter,
             fit_s = fit$seconds,
             iteration_s = fit$seconds, fit_cpu = fit$cpu_ratio, predict_docs = nrow(test),
             predict_docs_per_s = nrow(test) / post$seconds, predict_cpu = post$cpu_ratio,
             peak_MiB = peak_mib(), load = load_before)
}

child_warp <- function(K, iterations) {
  suppressPackageStartupMessages(library(text2vec))
  corpus <- load_corpus()
  dgc <- function(docs) {
    t <- triplets(docs, corpus$V)
    Matrix::sparseMatrix(i = t$i, j = t$j, x = as.numeric(t$v), dims = c(t$nrow, t$ncol),
                         dimnames = list(as.character(seq_len(t$nrow)), t$names[[2L]]))
  }
  train <- dgc(corpus$train)
  test <- dgc(corpus$test)
  load_before <- load_average()
  fit_model <- function(n) {
    set.seed(1)
    lda <- LDA$new(n_topics = K)
    lda$fit_transform(train, n_iter = n, convergence_tol = -1, progressbar = FALSE)
    lda
  }
  # A one-iteration fit measures the set-up, which the per-iteration figure leaves out.
  setup <- timed(fit_model(1L))
  fit <- timed(fit_model(iterations))
  set.seed(1)
  tr <- timed(fit$value$transform(test, progressbar = FALSE))
  data.frame(K = K, peer = "text2vec WarpLDA", threads = 1L, iterations = iterations,
             fit_s = fit$seconds,
             iteration_s = (fit$seconds - setup$seconds) / max(iterations - 1L, 1L),
             fit_cpu = fit$cpu_ratio, predict_docs = nrow(test),
             predict_docs_per_s = nrow(test) / tr$seconds, predict_cpu = tr$cpu_ratio,
             peak_MiB = peak_mib(), load = load_before)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 2L && args[[1L]] == "--child") {
  out <- args[[2L]]
  kind <- args[[3L]]
  n <- as.integer(args[-(1:3)])
  row <- switch(kind,
                corvane = child_corvane(n[1L], n[2L], n[3L]),
                converge = child_converge(n[1L], n[2L], n[3L]),
                vem = child_vem(n[1L], n[2L]),
                warp = child_warp(n[1L], n[2L]))
  saveRDS(row, out)
  quit(save = "no")
}

# ---- the parent: one child per configuration, then the tables ----

env_int <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.integer(value) else default
}

parse_list <- function(text, cores) {
  parts <- unlist(strsplit(text, "[, ]+"))
  parts <- parts[nzchar(parts)]
  as.integer(ifelse(parts == "all", cores, parts))
}

cores <- parallel::detectCores()
quick <- Sys.getenv("BENCH_QUICK") == "1"
Ks <- if (length(args) >= 1L) parse_list(args[[1L]], cores) else if (quick) 20L else c(20L, 50L, 100L)
thread_counts <- if (length(args) >= 2L) parse_list(args[[2L]], cores) else
  if (quick) c(1L, 2L) else c(1L, 2L, 4L, 8L, cores)
thread_counts <- sort(unique(thread_counts[thread_counts >= 1L & thread_counts <= cores]))
iterations <- env_int("BENCH_ITERATIONS", 3L)
warp_iterations <- env_int("BENCH_WARP_ITERATIONS", 50L)
warp_long <- env_int("BENCH_WARP_LONG", 200L)
vem_test_docs <- env_int("BENCH_VEM_TEST_DOCS", 2000L)
vem_max_K <- env_int("BENCH_VEM_MAX_K", 50L)
started_at <- Sys.time()
run_peers <- Sys.getenv("BENCH_PEERS") != "0"
run_converge <- if (nzchar(Sys.getenv("BENCH_CONVERGE"))) Sys.getenv("BENCH_CONVERGE") == "1" else
  !quick
converge_K <- env_int("BENCH_CONVERGE_K", 20L)
converge_cap <- env_int("BENCH_CONVERGE_MAX", 300L)
out_file <- Sys.getenv("BENCH_OUT", "bench/threads_results.md")

threaded <- has_threads()
if (!threaded) {
  message("corvane_threads() is not in the installed corvane: one thread only.")
  thread_counts <- 1L
}
# Speed-ups need the one-thread figures of the same run.
thread_counts <- sort(unique(c(1L, thread_counts)))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

run_child <- function(kind, ...) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  label <- paste(kind, paste(c(...), collapse = " "))
  message(format(Sys.time(), "%H:%M:%S "), label)
  log <- suppressWarnings(system2(rscript, c(script, "--child", out, kind, ...),
                                  stdout = TRUE, stderr = TRUE))
  if (!file.exists(out)) {
    why <- utils::tail(log, 3L)
    message("  failed: ", paste(why, collapse = "\n  "))
    return(list(failed = sprintf("%s (%s)", label, paste(why, collapse = " / "))))
  }
  readRDS(out)
}

failures <- function(rows) {
  unlist(lapply(rows, function(row) if (is.data.frame(row)) NULL else row$failed))
}

bind <- function(rows) {
  rows <- Filter(is.data.frame, rows)
  if (length(rows) == 0L) return(NULL)
  do.call(rbind, rows)
}

# One process at a time: for each K, corvane at every thread count and then
# WarpLDA at that K, so the peer meets the machine as corvane did; the VEM fits
# (gigabytes each) in rounds of their own after them.
runs <- list()
warp_rows <- list()
have_warp <- run_peers && requireNamespace("text2vec", quietly = TRUE)
for (K in Ks) {
  runs <- c(runs, lapply(thread_counts, function(t) run_child("corvane", K, t, iterations)))
  if (have_warp) {
    warp_rows <- c(warp_rows, list(run_child(
      "warp", K, if (run_converge && K == converge_K) warp_long else warp_iterations)))
  }
}
if (run_converge) runs <- c(runs, list(run_child("converge", converge_K, max(thread_counts), converge_cap)))
corvane_rows <- bind(Filter(function(row) is.data.frame(row) && is.null(row$status), runs))
converge_rows <- bind(Filter(function(row) is.data.frame(row) && !is.null(row$status), runs))
failed <- failures(runs)
peer_rows <- NULL
if (run_peers) {
  vem_Ks <- Ks[Ks <= vem_max_K]
  if (length(vem_Ks) < length(Ks)) {
    failed <- c(failed, sprintf("vem %s (not run: above BENCH_VEM_MAX_K = %d)",
                                paste(setdiff(Ks, vem_Ks), collapse = ", "), vem_max_K))
  }
  vem_rows <- if (requireNamespace("topicmodels", quietly = TRUE)) {
    lapply(vem_Ks, function(K) run_child("vem", K, vem_test_docs))
  }
  rows <- c(warp_rows, vem_rows)
  failed <- c(failed, failures(rows))
  peer_rows <- bind(rows)
  if (!is.null(peer_rows)) peer_rows <- peer_rows[order(peer_rows$peer, peer_rows$K), ]
}

# ---- tables ----

with_speedups <- function(rows) {
  if (is.null(rows)) return(NULL)
  rows$coding_speedup <- NA_real_
  rows$predict_speedup <- NA_real_
  for (K in unique(rows$K)) {
    one <- rows[rows$K == K & rows$threads == 1L, ]
    if (nrow(one) != 1L) next
    here <- rows$K == K
    rows$coding_speedup[here] <- one$coding / rows$coding[here]
    rows$predict_speedup[here] <- rows$predict_docs_per_s[here] / one$predict_docs_per_s
  }
  rows
}

markdown <- function(df, digits) {
  cells <- lapply(names(df), function(name) {
    x <- df[[name]]
    missing <- is.na(x)
    if (is.numeric(x) && !is.integer(x)) {
      d <- if (name %in% names(digits)) digits[[name]] else 2L
      x <- formatC(x, format = "f", digits = d, big.mark = "")
    }
    ifelse(missing, "", as.character(x))
  })
  lines <- c(paste0("| ", paste(names(df), collapse = " | "), " |"),
             paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"),
             do.call(paste, c(lapply(cells, function(x) x), sep = " | ")))
  lines[-(1:2)] <- paste0("| ", lines[-(1:2)], " |")
  lines
}

corvane_rows <- with_speedups(corvane_rows)
cpu_model <- sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])
git_head <- suppressWarnings(tryCatch(
  system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE, stderr = FALSE),
  error = function(e) character()))
header <- c(
  "# Threads on 20 Newsgroups",
  "",
  sprintf("%s; %s (nproc %d); %s; corvane %s%s; %s.", format(Sys.time(), "%Y-%m-%d %H:%M %Z"),
          cpu_model, cores, R.version.string, as.character(utils::packageVersion("corvane")),
          if (length(git_head) == 1L) sprintf(" (commit %s)", git_head) else "",
          if (threaded) "corvane_threads() present" else "no corvane_threads(): one thread only"),
  sprintf(paste0("Training: %d documents, no labels, lambda = %g, rho = %g, var_max_iter = %d, %d outer ",
                 "iterations (em_convergence = -1). Prediction: the test documents, words outside the ",
                 "training vocabulary dropped (for the peers too)."),
          11269L, settings$lambda, settings$rho, settings$var_max_iter, iterations),
  paste0("Peers: topicmodels `LDA(method = \"VEM\", control = list(em = list(iter.max = 1)))` (one EM ",
         "iteration with its start, variational defaults), `posterior()` on ", vem_test_docs,
         " sampled test documents (K up to ", vem_max_K, "); text2vec `LDA$new(n_topics = K)` (default priors), ",
         "`fit_transform(n_iter, convergence_tol = -1)`, its seconds per iteration net of a one-iteration ",
         "fit (the set-up), `transform()` with its defaults on the test documents. Every process ran ",
         "alone: each K's WarpLDA fit right after corvane's runs at that K, the VEM fits after all of them."),
  sprintf("Run from %s to %s. Each row is one fresh Rscript; `load` is the 1-minute load average when it started; `*_cpu` is CPU over elapsed seconds (the cores kept busy).",
          format(started_at, "%H:%M"), format(Sys.time(), "%H:%M %Z")))

sections <- header
digits <- c(coding = 3, dictionary = 3, classifier = 3, other = 3, iteration = 3, train_s = 1,
            predict_docs_per_s = 0, coding_speedup = 2, predict_speedup = 2, iteration_s = 3,
            fit_s = 1, seconds = 1, load = 1)
if (!is.null(corvane_rows)) {
  sections <- c(sections, "", "## corvane: seconds per outer iteration, prediction, speed-up over one thread",
                "", markdown(corvane_rows, digits))
}
if (!is.null(peer_rows)) {
  sections <- c(sections, "", "## Peers (same run): seconds per iteration and prediction documents/s", "",
                markdown(peer_rows, digits))
}
if (!is.null(converge_rows)) {
  warp <- if (is.null(peer_rows)) NULL else
    peer_rows[peer_rows$peer == "text2vec WarpLDA" & peer_rows$K %in% converge_rows$K, ]
  converge_rows$last_change <- format(converge_rows$last_change, digits = 3)
  converge_rows$warp_iterations <- if (NROW(warp) > 0L) warp$iterations[1L] else NA_integer_
  converge_rows$warp_seconds <- if (NROW(warp) > 0L) warp$fit_s[1L] else NA_real_
  sections <- c(sections, "", "## Time to a converged model (default em_convergence) and WarpLDA's iterations", "",
                markdown(converge_rows, c(digits, warp_seconds = 1)))
}
if (!is.null(corvane_rows) && !is.null(peer_rows)) {
  warp <- peer_rows[peer_rows$peer == "text2vec WarpLDA", ]
  best <- corvane_rows[corvane_rows$threads == max(corvane_rows$threads), ]
  ratios <- merge(best[c("K", "threads", "iteration", "predict_docs_per_s")],
                  data.frame(K = warp$K, warp_iteration = warp$iteration_s,
                             warp_docs_per_s = warp$predict_docs_per_s), by = "K")
  if (nrow(ratios) > 0L) {
    ratios$iteration_ratio <- ratios$iteration / ratios$warp_iteration
    ratios$predict_ratio <- ratios$predict_docs_per_s / ratios$warp_docs_per_s
    sections <- c(sections, "", "## Against WarpLDA at the most threads run", "",
                  markdown(ratios, c(digits, warp_iteration = 3, warp_docs_per_s = 0,
                                     iteration_ratio = 2, predict_ratio = 2)))
  }
}
if (length(failed) > 0L) {
  sections <- c(sections, "", "## Not measured", "", paste0("- ", failed))
}
writeLines(sections, out_file)
cat(sections, sep = "\n")
cat("\nwritten to", out_file, "\n")
