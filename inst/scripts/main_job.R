# The main job: train a supervised topic-coding model on Jane Austen's six
# novels cut into passages, tell held-out passages' novels apart (accuracy and
# confusion table next to the majority-class baseline), and show what the
# topics hold.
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
tokens <- tokenize_words(passages$text, min_length = 3L, stopwords = stopwords)

set.seed(1)
held_out <- seq_len(nrow(passages)) %% 5L == 0L
train <- bow_documents(tokens[!held_out])
test <- bow_documents(tokens[held_out], vocab = train$vocab)
cat(sprintf("%d training passages, %d held out, %d terms\n",
            sum(!held_out), sum(held_out), length(train$vocab)))

elapsed <- system.time(
  model <- corvane_train(train$documents, labels = passages$book[!held_out], ntopics = 12,
                         lambda = 0.1, rho = 0.01, em_max_iter = 30, var_max_iter = 10,
                         supervised = TRUE, initial_c = 1, delta_ell = 1)
)[["elapsed"]]
cat(sprintf("trained %d topics and the classifier in %.1f s\n", model[[2L]][1L], elapsed))

scores <- corvane_predict(model, test$documents)
novels <- levels(passages$book)
predicted <- factor(novels[max.col(scores, ties.method = "first")], levels = novels)
truth <- passages$book[held_out]
majority <- names(which.max(table(passages$book[!held_out])))
cat(sprintf("held-out accuracy: %.3f (majority-class baseline \"%s\": %.3f)\n",
            mean(predicted == truth), majority, mean(truth == majority)))
cat("confusion table (rows: predicted novel, columns: true novel):\n")
abbreviated <- abbreviate(novels, 12L)
options(width = 120)
print(table(predicted = factor(abbreviated[as.integer(predicted)], levels = abbreviated),
            true = factor(abbreviated[as.integer(truth)], levels = abbreviated)))

cat("most distinctive words of the first four topics:\n")
print(top_terms(model, train$vocab, n = 8, type = "distinctive")[, 1:4])
