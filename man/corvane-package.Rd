\name{corvane-package}
\alias{corvane-package}
\alias{corvane}
\docType{package}
\title{Supervised sparse topic coding}
\description{
Learns non-negative sparse word and document codes over a topic dictionary
from bag-of-words documents, with a multi-class max-margin classifier on the
document codes. Train with \code{\link{corvane_train}}, score new documents
with \code{\link{corvane_predict}}; \code{\link{bow_documents}} prepares
documents from texts.
}
