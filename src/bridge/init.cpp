// Native routine registration: R reaches the library only through these.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "bridge/entry_points.h"

// Routines of any arity pass through void (*)(void), the one function type
// that converts to and from every other without a cast-function-type warning.
template <class Function>
static DL_FUNC routine(Function* function) {
  // Only the stored type changes here. The arity is not carried along, so the count in each table
  // row must match the declaration in entry_points.h.
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(function));
}

// Each row gives the name, the address and the number of SEXP parameters, which R checks against
// the arguments of a .Call. A routine that takes the run settings adds kSettingCount to its own
// parameters: corvaneTrainRecord has documents_, labels_, model_dir_, init_beta_, verbose_ and
// stop_window_, hence 6 + kSettingCount. A parameter added to a declaration needs its count raised
// here too. The row of nulls ends the table, so new rows go above it.
static const R_CallMethodDef call_methods[] = {
    {"corvaneTrain", routine(&corvaneTrain), 3 + kSettingCount},
    {"corvaneTest", routine(&corvaneTest), 4 + kSettingCount},
    {"corvaneTrainFromDictionary", routine(&corvaneTrainFromDictionary), 4 + kSettingCount},
    {"corvaneTrainRecord", routine(&corvaneTrainRecord), 6 + kSettingCount},
    {"corvaneTestCodes", routine(&corvaneTestCodes), 4 + kSettingCount},
    {"corvaneLastProfile", routine(&corvaneLastProfile), 0},
    {"corvaneCheckSettings", routine(&corvaneCheckSettings), 2},
    {"corvaneSvmLearn", routine(&corvaneSvmLearn), 7},
    {"corvaneThreads", routine(&corvaneThreads), 1},
    {"corvaneThreadWork", routine(&corvaneThreadWork), 1},
    {"corvaneCanonicalDocuments", routine(&corvaneCanonicalDocuments), 1},
    {"corvaneDocumentsFingerprint", routine(&corvaneDocumentsFingerprint), 1},
    {"corvaneClassifier", routine(&corvaneClassifier), 7},
    {"corvaneClassifierShards", routine(&corvaneClassifierShards), 9},
    {"corvaneClassifierParts", routine(&corvaneClassifierParts), 8},
    {"corvaneClassifierPart", routine(&corvaneClassifierPart), 2},
    {"corvaneClassifierPartSearch", routine(&corvaneClassifierPartSearch), 4},
    {"corvaneTrainShards", routine(&corvaneTrainShards), 10 + kSettingCount},
    {"corvaneShardOpen", routine(&corvaneShardOpen), 3 + kSettingCount},
    {"corvaneShardCode", routine(&corvaneShardCode), 8},
    {"corvaneShardClassifierStart", routine(&corvaneShardClassifierStart), 1},
    {"corvaneShardClassifierSearch", routine(&corvaneShardClassifierSearch), 4},
    {"corvaneShardClassifierFinish", routine(&corvaneShardClassifierFinish), 5},
    {"corvaneShardAugment", routine(&corvaneShardAugment), 3},
    {"corvaneShardCoupling", routine(&corvaneShardCoupling), 1},
    {"corvaneShardEvaluate", routine(&corvaneShardEvaluate), 2},
    {"corvaneAddParts", routine(&corvaneAddParts), 2},
    {"corvaneShardWordTopics", routine(&corvaneShardWordTopics), 2},
    {"corvaneShardClose", routine(&corvaneShardClose), 1},
    {"corvaneListenForStop", routine(&corvaneListenForStop), 0},
    {"corvaneNoDelay", routine(&corvaneNoDelay), 2},
    {"corvaneHoldInterrupts", routine(&corvaneHoldInterrupts), 1},
    {"corvaneShardSaveCodes", routine(&corvaneShardSaveCodes), 2},
    {"corvaneShardLoadCodes", routine(&corvaneShardLoadCodes), 2},
    {nullptr, nullptr, 0}};

extern "C" void corvane_register_routines(DllInfo* dll) {
  // The null tables stand for the .C, .Fortran and .External interfaces, which register nothing.
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  // With dynamic lookup off, R finds no routine by searching the library's exported symbols, so
  // one left out of the table cannot be called.
  R_useDynamicSymbols(dll, FALSE);
  // Forced symbols make .Call take the registered symbol objects; a routine's name given as a
  // string is refused.
  R_forceSymbols(dll, TRUE);
}
