# The main job: train a supervised topic-coding model on Jane Austen's six
# novels cut into passages, predict the novel of held-out passages (accuracy
# next to the majority-class baseline, and the confusion table), and show what
# the topics hold.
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

stopwords <- c("the", "and", "to", "of", "a", "i", "in", "was", "her", "it", "that", "not",
               "she", "be", "he", "you", "his", "had", "as", "for", "with", "but", "is",
               "have", "at", "my", "on", "him", "by", "so", "all", "they", "which", "me",
               "no", "were", "been", "could", "would", "there", "this", "from", "or", "their",
               "an", "what", "very", "will", "if", "are", "said", "any", "must", "do", "them",
               "we", "such", "more", "one", "much", "than", "should", "am", "has", "your",
               "only", "when", "can", "did", "who", "being", "how", "might", "now", "too",
               "own", "out", "then", "into", "before", "some", "may", "after", "am", "every",
               "our", "us", "its", "well", "never", "nothing", "soon", "think", "upon", "little")
set.seed(1)
held_out <- seq_len(nrow(passages)) %% 5L == 0L
cat(sprintf("%d training passages, %d held out\n", sum(!held_out), sum(held_out)))

model <- corvane(passages$text[!held_out], passages$book[!held_out], ntopics = 12,
                 lambda = 0.1, rho = 0.01, em_max_iter = 30, var_max_iter = 10,
                 stopwords = stopwords, verbose = TRUE)
print(model)

predicted <- suppressMessages(predict(model, passages$text[held_out]))
cat("held-out passages by book (rows) and predicted book (columns):\n")
confusion <- table(book = passages$book[held_out], predicted = predicted)
dimnames(confusion) <- lapply(dimnames(confusion), abbreviate, minlength = 8L)
print(confusion)
majority <- names(which.max(table(passages$book[!held_out])))
cat(sprintf("held-out accuracy: %.3f (majority-class baseline, always \"%s\": %.3f)\n",
            mean(predicted == passages$book[held_out]), majority,
            mean(passages$book[held_out] == majority)))

cat("most distinctive words of the first four topics:\n")
print(top_terms(model, n = 8, type = "distinctive")[, 1:4])
