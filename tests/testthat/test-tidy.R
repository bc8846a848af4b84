# tidy(), augment() and glance() through the generics package, checked against
# coef(), the codes and predict().

test_that("tidy, augment and glance agree with coef, the codes and predict", {
  skip_if_not_installed("generics")
  s <- labelled_corpus()
  docs <- setNames(s$documents, paste0("d", seq_along(s$documents)))
  model <- fit_small(docs, s$classes, vocab = s$vocab)
  beta <- generics::tidy(model)
  expect_identical(names(beta), c("topic", "term", "beta"))
  expect_identical(nrow(beta), length(coef(model)))
  expect_identical(beta$beta[beta$topic == 2L & beta$term == "cd"], coef(model)["cd", "topic2"])
  gamma <- generics::tidy(model, matrix = "gamma")
  expect_identical(gamma$gamma[gamma$document == "d7" & gamma$topic == 3L],
                   document_codes(model)["d7", "topic3"])
  eta <- generics::tidy(model, matrix = "eta")
  expect_identical(eta$weight[eta$topic == 1L & eta$class == "west"],
                   coef(model, "classifier")["topic1", "west"])
  expect_error(generics::tidy(model, matrix = "phi"), "matrix must be one of")

  augmented <- generics::augment(model, newdata = docs[1:5])
  expect_identical(augmented$document, names(docs)[1:5])
  expect_identical(augmented$.pred_class, unname(predict(model, docs[1:5])))
  expect_identical(as.matrix(augmented[paste0(".score_", model$levels)]),
                   unname(predict(model, docs[1:5], type = "scores")),
                   ignore_attr = TRUE)
  expect_error(generics::augment(model), "newdata is missing")

  glanced <- generics::glance(model)
  expect_identical(nrow(glanced), 1L)
  expect_identical(glanced$ntopics, 3L)
  expect_identical(glanced$classes, 3L)
  expect_identical(glanced$training_accuracy, model$fit$accuracy)
})
