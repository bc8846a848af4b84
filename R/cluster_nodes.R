# Nodes that keep their shards for a whole training must be one process each,
# for good. parallel's and snow's nodes are; mirai's make_cluster() nodes are
# not: each call goes to whichever daemon is free (and to a survivor when one
# dies). So on a mirai cluster every daemon is given one long call that
# connects back to this process and serves the pool's calls over that
# connection until the pool lets it go: n such calls on n daemons hold one
# daemon each. A connection proves itself with a random token that only the
# mirai call carried.

pin_nodes <- function(cluster) {
  if (!inherits(cluster, "miraiCluster")) {
    return(list(nodes = cluster, release = function() invisible()))
  }
  # A daemon that is gone would leave a long call waiting for a free one.
  connected <- tryCatch(getExportedValue("mirai", "status")(.compute = attr(cluster, "id"))$connections,
                        error = function(e) NA)
  if (!is.na(connected) && connected < length(cluster)) {
    corvane_stop("only %d of the mirai cluster's %d workers are connected: make a new cluster.",
                 connected, length(cluster))
  }
  server <- NULL
  for (attempt in 1:25) {
    port <- 11000L + as.integer(readBin(random_bytes(2L), "integer", size = 2L, signed = FALSE)) %%
      20000L
    server <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(server)) break
  }
  if (is.null(server)) corvane_stop("could not open a port for the mirai cluster's workers.")
  on.exit(close(server))
  token <- paste(format(as.hexmode(as.integer(random_bytes(16L))), width = 2L), collapse = "")
  host <- getOption("corvane.driver_host", "localhost")
  send <- utils::getFromNamespace("sendCall", "parallel")
  for (node in cluster) send(node, serve_pool_calls, list(host, port, token))
  nodes <- vector("list", length(cluster))
  release <- function() {
    for (node in nodes) if (!is.null(node)) try(close(node$con), silent = TRUE)
    # The daemons' long calls end once their connection closes.
    for (node in cluster) try(utils::getFromNamespace("recvData", "parallel")(node), silent = TRUE)
    invisible()
  }
  accepted <- 0L
  tries <- 0L
  while (accepted < length(cluster)) {
    tries <- tries + 1L
    con <- tryCatch(socketAccept(server, blocking = TRUE, open = "a+b", timeout = 20),
                    error = function(e) NULL)
    # Raw bytes, not a serialised object: nothing from an unknown peer is unserialised.
    hello <- if (!is.null(con)) tryCatch(readBin(con, "raw", nchar(token)), error = function(e) raw())
    if (identical(hello, charToRaw(token))) {
      accepted <- accepted + 1L
      nodes[[accepted]] <- structure(list(con = con), class = "corvane_node")
    } else {
      if (!is.null(con)) close(con)
      if (is.null(con) || tries > 4L * length(cluster)) {
        release()
        corvane_stop("%d of the mirai cluster's %d workers did not connect back to this process.",
                     length(cluster) - accepted, length(cluster))
      }
    }
  }
  list(nodes = structure(nodes, class = "cluster"), release = release)
}

random_bytes <- function(n) {
  if (file.exists("/dev/urandom")) {
    con <- file("/dev/urandom", "rb", raw = TRUE)
    on.exit(close(con))
    return(readBin(con, "raw", n))
  }
  # Not R's generator: a training's seed must not move.
  as.raw(strtoi(substring(digest_of_time(), seq(1L, 2L * n, 2L), seq(2L, 2L * n, 2L)), 16L))
}

digest_of_time <- function() {
  file <- tempfile()
  on.exit(unlink(file))
  writeLines(c(format(Sys.time(), "%OS6"), Sys.getpid(), tempfile()), file)
  paste(rep(unname(tools::md5sum(file)), 2L), collapse = "")
}

# What runs on a mirai daemon: it connects to the driver and answers each call
# as parallel's workers do, until the driver closes the connection.
serve_pool_calls <- function(host, port, token) {
  # Replies of a few kilobytes would each wait for the driver's delayed
  # acknowledgement (R before 4.1 cannot say so).
  open_socket <- function(...) {
    if ("options" %in% names(formals(socketConnection))) {
      socketConnection(..., options = "no-delay")
    } else {
      socketConnection(...)
    }
  }
  con <- open_socket(host, port, blocking = TRUE, open = "a+b", timeout = 30 * 86400)
  on.exit(close(con))
  writeBin(charToRaw(token), con)
  repeat {
    call <- tryCatch(unserialize(con), error = function(e) NULL)
    if (is.null(call)) break
    reply <- tryCatch(list(success = TRUE, value = do.call(call$fun, call$args, quote = TRUE)),
                      error = function(e) list(success = FALSE, value = conditionMessage(e)))
    serialize(reply, con, xdr = FALSE)
  }
  invisible(TRUE)
}
environment(serve_pool_calls) <- baseenv()
