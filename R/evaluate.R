# Held-out evaluation in one call: accuracy, per-class precision and recall,
# the confusion table and the majority baseline of a model on labelled
# documents.

corvane_evaluate <- function(object, newdata, y, ...) {
  if (!inherits(object, "corvane")) {
    corvane_stop("object must be a corvane model; got %s.", describe_class(object))
  }
  if (is.null(object$levels)) {
    corvane_stop("the model was trained without labels (y = NULL): it has no classes to evaluate.")
  }
  if (missing(newdata) || missing(y)) corvane_stop("give the documents (newdata) and their labels (y).")
  predicted <- predict(object, newdata, type = "class", ...)
  if (!is.atomic(y) || length(y) != length(predicted)) {
    corvane_stop("y must hold one label per document: newdata has %d documents, y has %d labels.",
                 length(predicted), length(y))
  }
  if (anyNA(y)) corvane_stop("y has missing labels (%s).", which_documents(which(is.na(y))))
  majority <- object$majority
  if (is.null(majority)) majority <- names(which.max(table(as.character(y))))
  evaluation_of(as.character(y), as.character(predicted), object$levels, majority)
}

# The figures of a prediction against the truth (character vectors); classes
# are the model's levels followed by any label the model does not know.
evaluation_of <- function(truth, predicted, levels, majority) {
  levels <- union(levels, sort(unique(truth)))
  confusion <- table(truth = factor(truth, levels = levels),
                     predicted = factor(predicted, levels = levels))
  hits <- diag(confusion)
  predicted_n <- colSums(confusion)
  actual_n <- rowSums(confusion)
  ratio <- function(a, b) ifelse(b > 0, a / b, NA_real_)
  precision <- ratio(hits, predicted_n)
  recall <- ratio(hits, actual_n)
  by_class <- data.frame(class = levels, precision = unname(precision), recall = unname(recall),
                         f1 = unname(ifelse(is.na(precision) | is.na(recall) |
                                              precision + recall == 0, NA_real_,
                                            2 * precision * recall / (precision + recall))),
                         documents = as.integer(actual_n), stringsAsFactors = FALSE)
  n <- length(truth)
  structure(list(accuracy = if (n > 0L) sum(hits) / n else NA_real_,
                 by_class = by_class, confusion = confusion, documents = n,
                 majority = list(class = majority,
                                 accuracy = if (n > 0L) mean(truth == majority) else NA_real_)),
            class = "corvane_evaluation")
}

print.corvane_evaluation <- function(x, digits = 3L, ...) {
  cat(sprintf("accuracy %.*f on %d documents (majority baseline, always \"%s\": %.*f)\n",
              digits, x$accuracy, x$documents, x$majority$class, digits, x$majority$accuracy))
  cat("by class:\n")
  shown <- x$by_class
  for (column in c("precision", "recall", "f1")) {
    shown[[column]] <- ifelse(is.na(shown[[column]]), "-",
                              formatC(shown[[column]], format = "f", digits = digits))
  }
  print(shown, row.names = FALSE, right = FALSE)
  cat("confusion (rows: true class, columns: predicted):\n")
  confusion <- x$confusion
  dimnames(confusion) <- lapply(dimnames(confusion), abbreviate, minlength = 8L)
  print(confusion)
  invisible(x)
}
