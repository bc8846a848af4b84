# Held-out accuracy out of the box: corvane at its defaults and tuned by
# cross-validation, next to WarpLDA topic proportions + LiblineaR and tf-idf +
# LiblineaR (its cost cross-validated), on the separable toy, the Austen
# passages, 20 Newsgroups and the fine-food reviews of modeldata.
#
#   Rscript bench/quality_newsgroups.R [corpus ...]   # toy austen newsgroups (by default), foods
#
# Every case runs in a fresh Rscript, one at a time, methods alternating
# within each corpus and K; the load average is printed beside each figure.
# Environment: CORVANE_BENCH_K ("20,50,100", 20 Newsgroups), CORVANE_BENCH_TOY_SEEDS
# ("1,2,3,4,5"), CORVANE_BENCH_TUNE_DOCS (documents the 20 Newsgroups tuning
# cross-validates on, 2000), CORVANE_BENCH_METHODS (a comma-separated subset of the
# four methods), CORVANE_BENCH_DATA (the corpus folder), R_LIBS for the
# peers (text2vec, LiblineaR), CORVANE_BENCH_BUILDS ("name=library,..." : the
# corvane methods run once per build, in turn, each from its library; the
# unsupervised one with the last build only).
args <- commandArgs(trailingOnly = TRUE)

data_dir <- function() {
  given <- Sys.getenv("CORVANE_BENCH_DATA")
  if (nzchar(given)) return(given)
  for (dir in c("../shared/data", "/work/shared/data")) {
    if (file.exists(file.path(dir, "newsgroup.train.documents.rda"))) return(dir)
  }
  stop("set CORVANE_BENCH_DATA to the folder of newsgroup.train.documents.rda")
}

peak_mib <- function() {
  status <- readLines("/proc/self/status")
  round(as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024)
}

load_average <- function() strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L]

# Each corpus as training and test documents (2-row matrices, ids from 0),
# labels and vocabulary.
corpus_of <- function(name, seed) {
  if (name == "toy") {
    source(file.path("tests", "testthat", "helper-toy.R"), local = TRUE)
    toy <- separable_toy(seed = seed)
    docs <- corvane::bow_documents(corvane::tokenize_words(toy$texts))
    return(list(train = docs$documents[!toy$heldout], test = docs$documents[toy$heldout],
                y = toy$authors[!toy$heldout], truth = toy$authors[toy$heldout],
                vocab = docs$vocab))
  }
  if (name == "austen") {
    books <- janeaustenr::austen_books()
    passages <- do.call(rbind, lapply(split(books, books$book), function(b) {
      group <- (seq_len(nrow(b)) - 1L) %/% 40L
      data.frame(book = b$book[1L], text = tapply(b$text, group, paste, collapse = " "),
                 stringsAsFactors = FALSE)
    }))
    held <- seq_len(nrow(passages)) %% 5L == 0L
    stop_words <- readLines(file.path("bench", "austen_stopwords.txt"))
    docs <- corvane::bow_documents(corvane::tokenize_words(passages$text,
                                                           stopwords = stop_words))
    book <- factor(passages$book)
    return(list(train = docs$documents[!held], test = docs$documents[held], y = book[!held],
                truth = book[held], vocab = docs$vocab))
  }
  if (name == "foods") {
    # Amazon fine-food reviews, great or not: a corpus no default was chosen on.
    data("small_fine_foods", package = "modeldata", envir = environment())
    texts <- c(training_data$review, testing_data$review)
    held <- seq_along(texts) > nrow(training_data)
    docs <- corvane::bow_documents(corvane::tokenize_words(texts,
                                                           stopwords = corvane::corvane_stopwords()))
    score <- factor(c(as.character(training_data$score), as.character(testing_data$score)))
    return(list(train = docs$documents[!held], test = docs$documents[held], y = score[!held],
                truth = score[held], vocab = docs$vocab))
  }
  dir <- data_dir()
  env <- new.env()
  for (f in c("train.documents", "train.labels", "test.documents", "test.labels", "vocab")) {
    load(file.path(dir, sprintf("newsgroup.%s.rda", f)), envir = env)
  }
  list(train = env$newsgroup.train.documents, test = env$newsgroup.test.documents,
       y = factor(env$newsgroup.train.labels),
       truth = factor(env$newsgroup.test.labels, levels = levels(factor(env$newsgroup.train.labels))),
       vocab = env$newsgroup.vocab)
}

# Documents as a sparse document-term matrix over the training vocabulary.
as_dtm <- function(documents, V) {
  i <- rep(seq_along(documents), vapply(documents, ncol, integer(1)))
  j <- unlist(lapply(documents, function(d) d[1L, ])) + 1L
  x <- unlist(lapply(documents, function(d) d[2L, ]))
  keep <- j <= V
  Matrix::sparseMatrix(i = i[keep], j = j[keep], x = as.double(x[keep]),
                       dims = c(length(documents), V))
}

l2_rows <- function(m) {
  norms <- sqrt(Matrix::rowSums(m^2))
  norms[norms == 0] <- 1
  Matrix::Diagonal(x = 1 / norms) %*% m
}

run_case <- function(corpus_name, method, K, seed) {
  suppressPackageStartupMessages(library(corvane))
  d <- corpus_of(corpus_name, seed)
  set.seed(seed)
  started <- proc.time()[["elapsed"]]
  if (method == "corvane unsupervised") {
    model <- suppressWarnings(corvane(d$train, d$y, ntopics = K, vocab = d$vocab,
                                      supervised = FALSE, verbose = FALSE))
    predicted <- suppressMessages(predict(model, d$test, vocab = d$vocab))
    note <- sprintf("%d iterations, %.2f s an iteration", model$iterations,
                    model$time / model$iterations)
  } else if (method %in% c("corvane defaults", "corvane tuned")) {
    tuned <- NULL
    if (method == "corvane tuned") {
      n_tune <- min(length(d$train), as.integer(Sys.getenv("CORVANE_BENCH_TUNE_DOCS", "2000")))
      part <- sort(sample.int(length(d$train), n_tune))
      grid <- list(delta_ell = if (corpus_name == "toy") c(1, 3, 10, 33) else c(30, 100, 360))
      tuned <- suppressWarnings(corvane_cv(d$train[part], d$y[part], grid = grid, folds = 3L,
                                           vocab = d$vocab, ntopics = K, verbose = FALSE))
    }
    model <- suppressWarnings(corvane(d$train, d$y, ntopics = K, vocab = d$vocab,
                                      tuned = tuned, verbose = FALSE))
    predicted <- suppressMessages(predict(model, d$test, vocab = d$vocab))
    classifier <- sum(model$trace$classifier_seconds)
    note <- sprintf("delta_ell %g, %d iterations, %.2f s an iteration, classifier %.1f s (%.0f%%)",
                    model$settings$delta_ell, model$iterations, model$time / model$iterations,
                    classifier, 100 * classifier / model$time)
  } else {
    V <- max(vapply(d$train, function(x) if (ncol(x) > 0L) max(x[1L, ]) + 1L else 0L, 0L))
    train <- as_dtm(d$train, V)
    test <- as_dtm(d$test, V)
    if (method == "tf-idf + LiblineaR") {
      idf <- log(nrow(train) / pmax(1, Matrix::colSums(train > 0)))
      train <- l2_rows(train %*% Matrix::Diagonal(x = idf))
      test <- l2_rows(test %*% Matrix::Diagonal(x = idf))
    } else {
      lda <- text2vec::LDA$new(n_topics = K)
      dimnames(train) <- list(NULL, paste0("t", seq_len(V)))
      dimnames(test) <- list(NULL, paste0("t", seq_len(V)))
      train <- lda$fit_transform(methods::as(train, "CsparseMatrix"), n_iter = 200L,
                                 progressbar = FALSE)
      test <- lda$transform(methods::as(test, "CsparseMatrix"))
      train <- l2_rows(Matrix::Matrix(train, sparse = TRUE))
      test <- l2_rows(Matrix::Matrix(test, sparse = TRUE))
    }
    # The cost by 5-fold cross-validation on the training documents.
    train <- methods::as(train, "RsparseMatrix")
    costs <- c(0.1, 0.3, 1, 3, 10, 30)
    set.seed(seed)
    cv <- vapply(costs, function(cost) {
      LiblineaR::LiblineaR(train, d$y, type = 4L, cost = cost, cross = 5L)
    }, numeric(1))
    cost <- costs[which.max(cv)]
    fit <- LiblineaR::LiblineaR(train, d$y, type = 4L, cost = cost)
    predicted <- predict(fit, methods::as(test, "RsparseMatrix"))$predictions
    note <- sprintf("cost %g by cross-validation", cost)
  }
  seconds <- proc.time()[["elapsed"]] - started
  accuracy <- mean(as.character(predicted) == as.character(d$truth))
  cat(sprintf("%.3f\t%.1f\t%d\t%s\n", accuracy, seconds, peak_mib(), note))
}

if (length(args) >= 1L && args[[1L]] == "--one") {
  suppressWarnings(run_case(args[[2L]], args[[3L]], as.integer(args[[4L]]), as.integer(args[[5L]])))
} else {
  corpora <- if (length(args) > 0L) args else c("toy", "austen", "newsgroups")
  methods <- c("corvane defaults", "corvane tuned", "corvane unsupervised", "WarpLDA + LiblineaR",
               "tf-idf + LiblineaR")
  chosen <- Sys.getenv("CORVANE_BENCH_METHODS")
  if (nzchar(chosen)) methods <- methods[methods %in% strsplit(chosen, ",")[[1L]]]
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  builds <- list(default = "")
  if (nzchar(Sys.getenv("CORVANE_BENCH_BUILDS"))) {
    pairs <- strsplit(strsplit(Sys.getenv("CORVANE_BENCH_BUILDS"), ",")[[1L]], "=")
    builds <- setNames(lapply(pairs, `[`, 2L), vapply(pairs, `[`, "", 1L))
  }
  split_env <- function(name, default) as.integer(strsplit(Sys.getenv(name, default), ",")[[1L]])
  cat("corpus\tK\tseed\tmethod\tload\taccuracy\tseconds\tpeak MiB\tnote\n")
  for (corpus_name in corpora) {
    Ks <- switch(corpus_name, toy = 20L, austen = 20L, foods = 20L,
                 newsgroups = split_env("CORVANE_BENCH_K", "20,50,100"))
    seeds <- if (corpus_name == "toy") split_env("CORVANE_BENCH_TOY_SEEDS", "1,2,3,4,5") else 1L
    for (K in Ks) for (seed in seeds) for (method in methods) {
      # tf-idf does not depend on K: once per corpus and seed.
      if (method == "tf-idf + LiblineaR" && K != Ks[[1L]]) next
      # Unsupervised training is timed beside supervised training of the last build only.
      runs <- if (method == "corvane unsupervised") utils::tail(builds, 1L) else
        if (startsWith(method, "corvane")) builds else list(default = "")
      for (build in names(runs)) {
        load <- load_average()
        env <- if (nzchar(runs[[build]])) {
          paste0("R_LIBS=", paste(c(runs[[build]], Sys.getenv("R_LIBS")), collapse = ":"))
        } else character()
        out <- system2(file.path(R.home("bin"), "Rscript"),
                       c(script, "--one", corpus_name, shQuote(method), K, seed), stdout = TRUE,
                       stderr = FALSE, env = env)
        label <- if (build == "default") method else sprintf("%s [%s]", method, build)
        cat(sprintf("%s\t%d\t%d\t%s\t%s\t%s\n", corpus_name, K, seed, label, load,
                    if (length(out) > 0L) out[length(out)] else "failed"))
      }
    }
  }
}
