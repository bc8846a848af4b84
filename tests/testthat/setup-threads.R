# Tests run on at most two threads, as CRAN asks; the thread tests set more
# only where they say so.
corvane::corvane_threads(min(2L, corvane::corvane_threads()))
