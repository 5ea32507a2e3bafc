#pragma once
// The exception hierarchy of the platform. Every error raised by the library
// derives from Exception, whose Message() is the text shown to users.
#include <stdexcept>
#include <string>

namespace kv {

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual std::string ClassName() const { return "Exception"; }

private:
  std::string message_;
};

#define KV_DECLARE_EXCEPTION(Name, Base)                     \
  class Name : public Base {                                 \
  public:                                                    \
    using Base::Base;                                        \
    std::string ClassName() const override { return #Name; } \
  }

// Silent exception: stops an operation without an error box.
KV_DECLARE_EXCEPTION(EAbort, Exception);
KV_DECLARE_EXCEPTION(EConvertError, Exception);
KV_DECLARE_EXCEPTION(EListError, Exception);
KV_DECLARE_EXCEPTION(EStringListError, Exception);
KV_DECLARE_EXCEPTION(EInvalidCast, Exception);
KV_DECLARE_EXCEPTION(EVariantError, Exception);
KV_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);
KV_DECLARE_EXCEPTION(EInvalidOperation, Exception);
KV_DECLARE_EXCEPTION(EAbstractError, Exception);  // "Abstract Error": an operation a class does not provide
KV_DECLARE_EXCEPTION(EOutOfMemory, Exception);
KV_DECLARE_EXCEPTION(EIntOverflow, Exception);
KV_DECLARE_EXCEPTION(EZeroDivide, Exception);
KV_DECLARE_EXCEPTION(EOSError, Exception);
KV_DECLARE_EXCEPTION(EStreamError, Exception);
KV_DECLARE_EXCEPTION(EReadError, EStreamError);
KV_DECLARE_EXCEPTION(EWriteError, EStreamError);
KV_DECLARE_EXCEPTION(EFCreateError, EStreamError);
KV_DECLARE_EXCEPTION(EFOpenError, EStreamError);
KV_DECLARE_EXCEPTION(EFilerError, EStreamError);
KV_DECLARE_EXCEPTION(EClassNotFound, EFilerError);
KV_DECLARE_EXCEPTION(EPropertyError, Exception);
KV_DECLARE_EXCEPTION(EComponentError, Exception);
KV_DECLARE_EXCEPTION(EZlibError, Exception);
KV_DECLARE_EXCEPTION(EDecompressionError, EZlibError);
// Inflation stopped at the bound it was given.
KV_DECLARE_EXCEPTION(EInflateLimitError, EDecompressionError);
KV_DECLARE_EXCEPTION(ECompressionError, EZlibError);
KV_DECLARE_EXCEPTION(EDatabaseError, Exception);

// Raises EAbort with the platform's text "Operation aborted".
[[noreturn]] void Abort();

// Inside a catch block: the message of the exception being handled ("" for
// one that is not a std::exception).
inline std::string HandledMessage() {
  try {
    throw;
  } catch (const std::exception& e) { return e.what(); } catch (...) {
    return std::string();
  }
}

// The platform's texts of the common stream errors.
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SListCountError = "List count out of bounds (%d)";

}  // namespace kv
