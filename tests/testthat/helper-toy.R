# Three "authors" with disjoint favourite words, padded with filler words all
# of them use: n texts of about 34 words, classes in turn. Any sensible
# classifier separates them; the filler dominates every text. Every fifth
# text is held out (all three authors among them).
separable_toy <- function(n = 90L, seed = 1L) {
  set.seed(seed)
  favourites <- lapply(c("a", "b", "c"), function(p) paste0(p, "word", letters[1:10]))
  filler <- c("the", "of", "and", "to", "in", "is", "it", "that", "was", "for", "on", "as",
              "with", "be", "at")
  authors <- rep_len(1:3, n)
  texts <- vapply(authors, function(a) {
    words <- c(sample(favourites[[a]], stats::rpois(1, 12) + 1L, replace = TRUE),
               sample(filler, 20L, replace = TRUE))
    paste(sample(words), collapse = " ")
  }, character(1))
  list(texts = texts, authors = factor(c("austen", "bronte", "carroll")[authors]),
       heldout = seq_len(n) %% 5L == 0L)
}
