/*
 * Keeps one process-wide pointer to the newest TraceEcho, through which poll_trace_echo reaches
 * it. Each poll reopens the trace file, seeks to the end of the last complete line and prints what
 * follows. A half-written line leaves the offset where it was, so the next poll reads it again
 * from its start.
 */
#include "bridge/trace_echo.h"

#include <cstdio>
#include <utility>

#include "host/host_io.h"

namespace host {

namespace {
TraceEcho* installed = nullptr;
}

TraceEcho::TraceEcho(std::string path, bool supervised)
    : path_(std::move(path)), supervised_(supervised), start_(std::chrono::steady_clock::now()) {
  installed = this;
}

TraceEcho::~TraceEcho() {
  // A newer echo may have taken the slot, and it must stay installed.
  if (installed == this) installed = nullptr;
}

void TraceEcho::poll() noexcept {
  std::FILE* file = std::fopen(path_.c_str(), "r");
  if (file == nullptr) return;
  if (std::fseek(file, offset_, SEEK_SET) == 0) {
    std::string line;
    int c;
    while ((c = std::fgetc(file)) != EOF) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      offset_ += static_cast<long>(line.size()) + 1;
      double first = 0, objective = 0, change = 0, loss = 0;
      const int fields =
          std::sscanf(line.c_str(), "%lf %lf %lf %lf", &first, &objective, &change, &loss);
      // Unsupervised lines lack the leading column, so their values sit one field earlier.
      if (!supervised_) {
        change = objective;
        objective = first;
      }
      // A line with too few numbers prints nothing, but the offset has already moved past it.
      if (fields >= (supervised_ ? 4 : 3)) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        print("iteration %4d  objective %.6g  change %.3e  %7.1f s\n", ++iteration_, objective,
              change, seconds);
      }
      line.clear();
    }
  }
  std::fclose(file);
}

void poll_trace_echo() noexcept {
  if (installed != nullptr) installed->poll();
}

}  // namespace host
