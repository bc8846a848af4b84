// The process's processor-time clock, which the training driver and the SVM
// learners read for their reported run times.
#ifndef CORVANE_HOST_TIMER_H
#define CORVANE_HOST_TIMER_H

// Processor time used so far, in hundredths of a second.
double get_runtime();

#endif
