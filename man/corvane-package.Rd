\name{corvane-package}
\alias{corvane-package}
\docType{package}
\title{Supervised sparse topic coding}
\description{
Learns non-negative sparse word and document codes over a topic dictionary
from bag-of-words documents, with a multi-class max-margin classifier on the
document codes. Train a model with \code{\link{corvane}} from texts, sparse
document-term matrices or term-id lists, and classify new documents with
\code{\link{predict.corvane}}. \code{\link{corvane_train}} and
\code{\link{corvane_predict}} are the low-level calls on the native model list;
\code{\link{bow_documents}} prepares documents from texts.
}
