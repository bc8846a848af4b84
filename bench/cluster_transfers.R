# How fast each cluster engine moves the dictionary step's payload: one vector of
# doubles the size of the dictionary (V = 53,975 terms of 20 Newsgroups times K)
# sent to every worker and a vector of the same size sent back by each, the
# exchange of one evaluation. Each option runs in a fresh process, one at a
# time, alternating in rounds; the load sits beside each row.
#
#   Rscript bench/cluster_transfers.R [K] [workers] [rounds]      # default 100 2 2
#
# Options: PSOCK with R's default XDR and with useXDR = FALSE; the payload as a
# raw vector (serialised without XDR on both ends) over PSOCK; mirai's
# make_cluster(); MPI through snow with Rmpi's own bcast and reduce (the
# all-reduce MPI has); and, as the ceiling of what a socket of R carries, one
# writeBin()/readBin() stream between two processes.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1L && args[[1L]] == "--run") {
  option <- args[[2L]]
  n <- as.integer(args[[3L]])
  workers <- as.integer(args[[4L]])
  reps <- 5L
  x <- runif(n)
  exchange <- switch(option,
    psock_xdr = , psock_native = , psock_raw = {
      cl <- parallel::makePSOCKcluster(workers, useXDR = option == "psock_xdr")
      if (option == "psock_raw") {
        function() {
          r <- serialize(x, NULL, xdr = FALSE)
          back <- parallel::clusterCall(cl, function(r) {
            serialize(unserialize(r) * 2, NULL, xdr = FALSE)
          }, r)
          Reduce(`+`, lapply(back, unserialize))
        }
      } else {
        function() Reduce(`+`, parallel::clusterCall(cl, function(v) v * 2, x))
      }
    },
    mirai = {
      cl <- mirai::make_cluster(workers)
      function() Reduce(`+`, parallel::clusterCall(cl, function(v) v * 2, x))
    },
    mpi = {
      cl <- snow::makeMPIcluster(workers)
      snow::clusterCall(cl, function() NULL)
      send <- utils::getFromNamespace("sendCall", "snow")
      receive <- utils::getFromNamespace("recvResult", "snow")
      function() {
        # The driver is rank 0 of the cluster's communicator: one broadcast,
        # then one sum over every rank into the driver.
        for (node in cl) send(node, function(n) {
          v <- Rmpi::mpi.bcast(double(n), type = 2, rank = 0, comm = 1)
          Rmpi::mpi.reduce(v * 2, type = 2, op = "sum", dest = 0, comm = 1)
          NULL
        }, list(n))
        Rmpi::mpi.bcast(x, type = 2, rank = 0, comm = 1)
        s <- Rmpi::mpi.reduce(double(n), type = 2, op = "sum", dest = 0, comm = 1)
        for (node in cl) receive(node)
        s
      }
    },
    socket = {
      port <- 20000L + Sys.getpid() %% 10000L
      child <- parallel::mcparallel({
        con <- socketConnection("localhost", port, server = TRUE, blocking = TRUE, open = "a+b")
        for (r in seq_len(reps + 1L)) writeBin(readBin(con, "double", n) * 2, con)
        close(con)
      })
      Sys.sleep(0.5)
      con <- socketConnection("localhost", port, blocking = TRUE, open = "a+b")
      function() {
        writeBin(x, con)
        readBin(con, "double", n)
      }
    })
  exchange()
  t <- system.time(for (r in seq_len(reps)) exchange())[["elapsed"]] / reps
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1L])
  peers <- if (option == "socket") 1L else workers
  cat(sprintf("%-13s %2d %8.3f %8.0f %5.1f\n", option, peers, t, 2 * peers * 8 * n / 2^20 / t, load))
  if (option == "mpi") {
    # snow::stopCluster() waits for ever in Open MPI's disconnect here.
    for (node in cl) snow:::stopNode(node)
    Sys.sleep(0.5)
    Rmpi::mpi.comm.free(1)
    Rmpi::mpi.finalize()
  }
  quit(save = "no", status = 0)
}

K <- if (length(args) >= 1L) as.integer(args[[1L]]) else 100L
workers <- if (length(args) >= 2L) as.integer(args[[2L]]) else 2L
rounds <- if (length(args) >= 3L) as.integer(args[[3L]]) else 2L
n <- 53975L * K
options <- c("psock_xdr", "psock_native", "psock_raw", "socket",
             if (requireNamespace("mirai", quietly = TRUE)) "mirai",
             if (requireNamespace("snow", quietly = TRUE) && requireNamespace("Rmpi", quietly = TRUE)) "mpi")
Sys.setenv(OMPI_ALLOW_RUN_AS_ROOT = "1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1")
cat(sprintf("payload %.1f MiB (K = %d); seconds per exchange (to every worker and back), MiB/s the driver moved\n",
            8 * n / 2^20, K))
cat(sprintf("%-13s %2s %8s %8s %5s\n", "option", "w", "seconds", "MiB/s", "load"))
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (r in seq_len(rounds)) {
  for (o in options) {
    system2(file.path(R.home("bin"), "Rscript"),
            c(script, "--run", o, n, workers), stdout = "", stderr = FALSE, timeout = 300)
  }
}
