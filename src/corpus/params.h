// The settings of one training or prediction call, one field per row of the
// settings table (corpus/settings.h). Real values are kept as 32-bit floats, as
// the entry points narrow them; consumers widen to double.
#ifndef CORVANE_CORPUS_PARAMS_H
#define CORVANE_CORPUS_PARAMS_H

#include <string>

#include "corpus/settings.h"

class Params {
 public:
  Params() = default;

  // Fourteen "key value" lines; read_settings expects exactly that order.
  void save_settings(const std::string& filename) const;
  void read_settings(const std::string& filename);

  // A setting by its row: integers and truth values as they are, reals widened.
  double value(SettingId id) const;
  // Stores a value of the setting's kind (reals narrowed to float).
  void set(SettingId id, double value);

#define CORVANE_PARAMS_FIELD(name, field, kind, record, ...) params_##kind field = record;
  using params_integer = int;
  using params_real = float;
  using params_logical = int;
  CORVANE_SETTINGS(CORVANE_PARAMS_FIELD)
#undef CORVANE_PARAMS_FIELD
  std::string train_file;
  std::string test_file;
};

#endif
