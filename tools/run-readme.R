# Runs the R block of README.md as a user would paste it, so that it cannot rot.
lines <- readLines("README.md")
start <- which(lines == "```r")[1L]
end <- start + which(lines[-seq_len(start)] == "```")[1L]
if (is.na(start) || is.na(end)) stop("README.md has no ```r block")
code <- lines[(start + 1L):(end - 1L)]
pdf(NULL)
started <- proc.time()[["elapsed"]]
invisible(capture.output(suppressMessages(eval(parse(text = code), envir = new.env()))))
cat(sprintf("README block: %d lines ran in %.0f s\n", length(code),
            proc.time()[["elapsed"]] - started))
