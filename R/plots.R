# plot() for corvane models: the training objective, what the stop test
# measured, and the top terms of topics.

plot.corvane <- function(x, type = c("trace", "terms", "change"), topics = NULL, n = 10L,
                         rank = c("distinctive", "probability"), ...) {
  type <- match.arg(type)
  if (type == "trace") {
    graphics::plot(x$trace$iteration, x$trace$objective, type = "b", pch = 20,
                   xlab = "outer iteration", ylab = "objective",
                   main = "Training objective", ...)
    return(invisible(x))
  }
  if (type == "change") {
    # What the stop test measured at each iteration, against its threshold (a
    # rise of the mean measures 0 and is not drawn on the log scale).
    window <- x$settings$em_window %||% 1L
    change <- if (window > 1L) windowed_fall(x$trace$objective, window) else x$trace$change
    change[1L] <- NA
    shown <- is.finite(change) & change > 0
    if (!any(shown)) {
      if (window > 1L && nrow(x$trace) < 2L * window) {
        corvane_stop(paste0("the trace has no change to plot: the stop test compares two windows ",
                            "of %d iterations, so it needs at least %d iterations; this training ",
                            "ran %d."), window, 2L * window, nrow(x$trace))
      }
      corvane_stop("the trace has no change to plot.")
    }
    iteration <- x$trace$iteration[shown]
    limits <- range(c(change[shown], if (x$settings$em_convergence > 0) x$settings$em_convergence))
    graphics::plot(iteration, change[shown], log = "y", type = "b", pch = 20, ylim = limits,
                   xlab = "outer iteration", ylab = stop_test_words(x$settings),
                   main = "Training progress", ...)
    if (x$settings$em_convergence > 0) {
      graphics::abline(h = x$settings$em_convergence, lty = 2)
      graphics::legend("topright", legend = "stop threshold (em_convergence)", lty = 2,
                       bty = "n")
    }
    return(invisible(x))
  }
  K <- model_sizes(x$model)[["K"]]
  if (is.null(topics)) topics <- seq_len(min(4L, K))
  if (!is.numeric(topics) || any(!topics %in% seq_len(K))) {
    corvane_stop("topics must be topic numbers between 1 and %d.", K)
  }
  panels <- term_panels(x, topics, n, choose_one(rank, c("distinctive", "probability"), "rank"))
  # Many panels get smaller labels, so that twelve stay legible on one page.
  scale <- if (length(topics) > 6L) 0.7 else if (length(topics) > 4L) 0.8 else 0.9
  old <- graphics::par(mfrow = grDevices::n2mfrow(length(topics)), mar = c(4, 7, 2.5, 1),
                       cex = scale, mgp = c(2, 0.6, 0))
  on.exit(graphics::par(old))
  for (panel in panels) {
    graphics::barplot(rev(panel$probability), names.arg = rev(panel$terms), horiz = TRUE,
                      las = 1, main = panel$title, xlab = "probability in the topic",
                      cex.names = 0.9, cex.main = 0.95, ...)
  }
  invisible(x)
}

# What each panel of the terms plot shows: the topic's top terms in the
# ranking of top_terms(), their probabilities, and a title with the leading three.
term_panels <- function(x, topics, n, rank) {
  beta <- coef(x)
  terms <- top_terms(x, n = min(n, nrow(beta)), type = rank)
  lapply(topics, function(k) {
    shown <- terms[, k]
    list(terms = shown, probability = unname(beta[match(shown, rownames(beta)), k]),
         title = sprintf("topic %d: %s", k, paste(utils::head(shown, 3L), collapse = " ")))
  })
}

# The stop test's windowed fall after every iteration (NA before two windows).
windowed_fall <- function(objective, window) {
  vapply(seq_along(objective), function(n) {
    if (n < 2L * window) return(NA_real_)
    before <- mean(objective[(n - 2L * window + 1L):(n - window)])
    recent <- mean(objective[(n - window + 1L):n])
    if (before == 0) NA_real_ else max(0, (before - recent) / abs(before))
  }, numeric(1))
}
