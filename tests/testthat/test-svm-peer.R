# The classification and regression learners of the SVM core against LIBSVM's
# C-SVC and epsilon-SVR through e1071: the same dual objective, support
# vectors, coefficients, threshold and decision values.

peer_problem <- function(seed, n = 200) {
  set.seed(seed)
  x <- matrix(rnorm(n * 2), n)
  list(x = x,
       class = ifelse(x[, 1] + 0.5 * x[, 2] + rnorm(n, sd = 0.6) > 0, 1, -1),
       value = sin(x[, 1]) + 0.5 * x[, 2] + rnorm(n, sd = 0.1))
}

gram <- function(x, kernel, gamma) {
  if (kernel == "linear") return(tcrossprod(x))
  squared <- rowSums(x^2)
  exp(-gamma * pmax(outer(squared, squared, "+") - 2 * tcrossprod(x), 0))
}

# Features travel as single precision in the core; compare on that data.
as_single <- function(x) {
  con <- rawConnection(raw(0), "r+")
  on.exit(close(con))
  writeBin(as.vector(x), con, size = 4)
  seek(con, 0)
  matrix(readBin(con, "double", length(x), size = 4), nrow(x))
}

expect_same_solution <- function(ours, coef, index, rho, decision, dual_of, cost) {
  n <- length(ours$coef)
  theirs <- numeric(n)
  theirs[index] <- coef
  scale <- max(abs(theirs))
  bound <- 1e-3 * cost
  # Support vectors clearly inside the solution on one side are on the other.
  expect_setequal(which(abs(ours$coef) > bound), which(abs(theirs) > bound))
  expect_lt(max(abs(ours$coef - theirs)), 1e-3 * scale)
  expect_lt(abs(ours$b - rho), 1e-4)
  expect_lt(max(abs(ours$decision - decision)), 1e-4)
  expect_lt(abs(dual_of(ours$coef) - dual_of(theirs)), 1e-6 * abs(dual_of(theirs)) + 1e-9)
}

peer_kernel <- c(linear = "linear", rbf = "radial")

# The QP solver's adaptive settings live for the process, so what a process
# solved before shapes a later solve (an earlier supervised training made the
# linear regression below end elsewhere); the comparison runs in a fresh R.
if (!nzchar(Sys.getenv("CORVANE_PEER_CHILD"))) {
  test_that("the learners match LIBSVM through e1071, from a fresh process", {
    skip_if_not_installed("e1071")
    code <- sprintf(paste0(
      "suppressMessages({library(testthat); library(corvane)});",
      "r <- as.data.frame(test_file(%s, reporter = 'summary'));",
      "quit(status = as.integer(sum(r$failed) + sum(r$error) > 0 || sum(r$passed) == 0))"),
      deparse(normalizePath(test_path("test-svm-peer.R"))))
    out <- suppressWarnings(system2(
      file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
      env = c("CORVANE_PEER_CHILD=1",
              paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))))
    status <- attr(out, "status")
    expect(is.null(status) || status == 0L, paste(out, collapse = "\n"))
  })
} else {

  for (kernel in c("linear", "rbf")) {
    test_that(paste("classification matches LIBSVM's C-SVC,", kernel, "kernel"), {
      skip_if_not_installed("e1071")
      p <- peer_problem(1)
      x <- as_single(p$x)
      cost <- 1
      gamma <- 0.5
      ours <- corvane:::svm_learn(x, p$class, "classification", kernel, gamma = gamma,
                                  cost = cost, tolerance = 1e-7)
      fit <- e1071::svm(x, factor(p$class, levels = c(1, -1)), type = "C-classification",
                        kernel = peer_kernel[[kernel]], gamma = gamma, cost = cost, scale = FALSE,
                        tolerance = 1e-7, cachesize = 40)
      decision <- attr(predict(fit, x, decision.values = TRUE), "decision.values")[, 1]
      K <- gram(x, kernel, gamma)
      dual_of <- function(coef) sum(abs(coef)) - 0.5 * sum(coef * (K %*% coef))
      expect_same_solution(ours, fit$coefs[, 1], fit$index, fit$rho, decision, dual_of, cost)
    })

    test_that(paste("regression matches LIBSVM's epsilon-SVR,", kernel, "kernel"), {
      skip_if_not_installed("e1071")
      p <- peer_problem(2)
      x <- as_single(p$x)
      cost <- 1
      gamma <- 0.5
      epsilon <- 0.1
      ours <- corvane:::svm_learn(x, p$value, "regression", kernel, gamma = gamma, cost = cost,
                                  epsilon = epsilon, tolerance = 1e-7)
      fit <- e1071::svm(x, p$value, type = "eps-regression", kernel = peer_kernel[[kernel]],
                        gamma = gamma,
                        cost = cost, epsilon = epsilon, scale = FALSE, tolerance = 1e-7)
      decision <- predict(fit, x)
      K <- gram(x, kernel, gamma)
      dual_of <- function(coef) {
        sum(coef * p$value) - epsilon * sum(abs(coef)) - 0.5 * sum(coef * (K %*% coef))
      }
      expect_same_solution(ours, fit$coefs[, 1], fit$index, fit$rho, decision, dual_of, cost)
    })
  }
}
