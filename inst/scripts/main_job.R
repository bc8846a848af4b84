# The main job: train a supervised topic-coding model on Jane Austen's six
# novels cut into passages, predict the novel of held-out passages (accuracy
# next to the majority-class baseline, precision and recall per novel, and the
# confusion table), and show what the topics hold.
# Run from the package's source tree with `make demo`, or with Rscript after
# installing corvane.
if (!requireNamespace("janeaustenr", quietly = TRUE)) {
  install.packages("janeaustenr", repos = "https://cloud.r-project.org")
}
library(corvane)

books <- janeaustenr::austen_books()
passage_lines <- 40L
passages <- do.call(rbind, lapply(split(books, books$book), function(b) {
  group <- (seq_len(nrow(b)) - 1L) %/% passage_lines
  data.frame(book = b$book[1L], text = tapply(b$text, group, paste, collapse = " "),
             stringsAsFactors = FALSE)
}))
passages$book <- factor(passages$book)

# The built-in English list, and the forms of address every novel is full of.
stopwords <- c(corvane_stopwords(), "mr", "mrs", "miss", "sir", "lady", "dear")
set.seed(1)
held_out <- seq_len(nrow(passages)) %% 5L == 0L
cat(sprintf("%d training passages, %d held out\n", sum(!held_out), sum(held_out)))

model <- corvane(passages$text[!held_out], passages$book[!held_out], stopwords = stopwords,
                 verbose = TRUE)
print(model)

evaluation <- suppressMessages(corvane_evaluate(model, passages$text[held_out],
                                                passages$book[held_out]))
print(evaluation)

cat("most distinctive words of the first four topics:\n")
print(top_terms(model, n = 8, type = "distinctive")[, 1:4])
