# The scratch model directory: named after the settings, gone on every exit.

test_that("the directory is named after the settings and removed after success", {
  cases <- list(list(c = 0.9, part = "c0"), list(c = 2.5, part = "c2"),
                list(c = 16, part = "c16"))
  for (case in cases) {
    parent <- scratch_parent()
    model <- call_train(train_args(model_dir = parent, initial_c_ = case$c, nfolds_ = 5L))
    dir <- model[[6L]]
    expect_match(dir, sprintf("^%s/s2_%s_f5_s0_tmp[A-Za-z0-9]{6}$", parent, case$part))
    expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
  }
})

test_that("a missing parent gives the full name of the directory it tried", {
  parent <- file.path(scratch_parent(), "missing")
  err <- tryCatch(call_train(train_args(model_dir = parent)), error = conditionMessage)
  expect_match(err, sprintf("^Problem creating directory %s/s2_c16_f5_s0_tmp[A-Za-z0-9]{6} \n$",
                            parent))
})

test_that("an error raised once the directory exists leaves nothing behind", {
  parent <- scratch_parent()
  # A model list of another shape makes prediction fail after its directory exists.
  model <- call_train(train_args(model_dir = parent))
  broken <- model
  broken[[3L]] <- broken[[3L]][-1L, , drop = FALSE]
  expect_error(corvane_predict(broken, tiny_documents(), model_dir = parent),
               "model_ is not a valid model list.", fixed = TRUE)
  expect_error(corvane_predict(model, tiny_documents(), class_num = 5L, model_dir = parent),
               "class_num_ must not exceed the number of classes of the model.", fixed = TRUE)
  expect_length(list.files(parent, all.files = TRUE, no.. = TRUE), 0L)
})
