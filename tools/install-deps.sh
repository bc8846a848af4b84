#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian machine: GoogleTest,
# CMake and the CRAN packages the tests use. Does nothing for what is present.
set -euo pipefail

need_apt=()
[ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] ||
  [ -n "$(find /usr/lib /usr/local/lib -name GTestConfig.cmake 2>/dev/null | head -n 1)" ] ||
  need_apt+=(libgtest-dev)
command -v cmake >/dev/null || need_apt+=(cmake)
command -v g++ >/dev/null || need_apt+=(g++)
# The record test watches which files training creates.
command -v strace >/dev/null || need_apt+=(strace)
# MPI clusters (through snow) are one of the cluster engines the tests train on.
Rscript -e 'quit(status = !all(c("snow", "Rmpi") %in% rownames(installed.packages())))' ||
  need_apt+=(r-cran-rmpi r-cran-snow libopenmpi-dev)

if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need_apt[*]}; install them with apt-get (needs root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${need_apt[@]}"
fi

# testthat runs the R suite; the rest are the input forms, the vignette, the
# demo corpus, e1071 (the peer the SVM learners are tested against) and mirai
# (a cluster engine), which
# the tests and R CMD check use when present.
# One call for all that is missing, built in parallel: quanteda and its
# dependencies alone take about eight minutes on two cores from source.
Rscript -e 'wanted <- c("testthat", "Matrix", "slam", "tm", "quanteda", "knitr", "markdown",
                        "janeaustenr", "e1071", "generics", "mirai")
  missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) install.packages(missing, repos = "https://cloud.r-project.org",
                                        Ncpus = max(1L, parallel::detectCores()))'
# Checked in a fresh R: the installing session keeps the namespaces it loaded
# before, and on a new machine it once failed to load tm right after installing it.
Rscript -e 'wanted <- c("testthat", "Matrix", "slam", "tm", "quanteda", "knitr", "markdown",
                        "janeaustenr", "e1071", "generics", "mirai")
  still <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("could not install: ", paste(still, collapse = ", "))'
