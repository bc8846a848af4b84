# Every routine R can call runs under the call guard: a C++ exception reaches R
# as an R error in the routine's words, never as the end of the process.

test_that("a stop listener the system cannot start is an R error, not an abort", {
  skip_on_os(c("windows", "mac"))
  # A thread's stack is as large as the stack limit: beyond the address-space
  # limit, the system refuses the listener's thread.
  out <- run_child(c(
    "r <- tryCatch({.Call(corvane:::C_corvaneListenForStop); 'listening'},",
    "              error = conditionMessage)",
    "cat('result:', r, '\\n')"),
    shell_prefix = "ulimit -s 4000000 && ulimit -v 3000000 &&")
  if (any(grepl("result: listening", out))) skip("the system started the thread within the limits")
  expect_null(attr(out, "status"))
  expect_match(out, "^result: cannot start the thread that listens for stop requests: ",
               all = FALSE)
})
