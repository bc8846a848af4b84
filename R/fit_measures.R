# How well a model explains documents' words, for choosing the number of
# topics: the Poisson log-likelihood of the counts at the codes prediction
# makes, and its per-token perplexity.

logLik.corvane <- function(object, newdata, vocab = NULL,
                           stopwords = object$settings$stopwords, ...) {
  check_corvane(object)
  if (missing(newdata)) corvane_stop("newdata is missing: give the documents to score.")
  corpus <- as_corpus(newdata, vocab = vocab, stopwords = stopwords, what = "newdata")
  sizes <- model_sizes(object$model)
  aligned <- align_corpus(corpus, object$vocab, sizes["V"])
  report_alignment(aligned)
  s <- object$settings
  result <- tryCatch(
    code_documents(object$model, aligned$documents, s, prediction_setting(object, "predict_passes"),
                   prediction_setting(object, "predict_convergence")),
    error = function(e) corvane_stop(conditionMessage(e)))
  counts <- unlist(lapply(aligned$documents, function(d) as.double(d[2L, ])))
  # Each count c ~ Poisson(r): -log p = r - c log r + log c!; the native term
  # holds the first two.
  value <- -(sum(result$loss) + sum(lgamma(counts + 1)))
  structure(value, df = sizes["K"] * (sizes["V"] - 1L), nobs = sum(counts), class = "logLik")
}

corvane_perplexity <- function(object, newdata, ...) {
  ll <- logLik(object, newdata, ...)
  tokens <- attr(ll, "nobs")
  if (tokens == 0) corvane_stop("newdata holds no token the model knows.")
  exp(-as.numeric(ll) / tokens)
}
