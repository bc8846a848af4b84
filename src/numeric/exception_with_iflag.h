// The error the L-BFGS minimiser throws: a negative status code and a
// wide-character message. The minimiser throws a POINTER to a newly allocated
// object (`throw new ExceptionWithIflag(...)`); whoever catches the
// ExceptionWithIflag* owns it and must delete it, e.g.
//   catch (ExceptionWithIflag* e) { std::unique_ptr<ExceptionWithIflag> owned(e); ... }
#ifndef CORVANE_NUMERIC_EXCEPTION_WITH_IFLAG_H
#define CORVANE_NUMERIC_EXCEPTION_WITH_IFLAG_H

#include <exception>
#include <string>
#include <utility>

class ExceptionWithIflag : public std::exception {
 public:
  ExceptionWithIflag() = default;
  ExceptionWithIflag(int iflag_in, std::wstring message_in)
      : iflag(iflag_in), message(std::move(message_in)) {}
  ~ExceptionWithIflag() override = default;

  std::wstring toString() const { return L"Error"; }

  int iflag = -1;        // -1, -2 or -3: the status word the minimiser returned
  std::wstring message;  // what went wrong, for people
};

#endif
