#pragma once
#include <cpl_error.h>

#include <string>

namespace pf {

// GDAL prints failures to stderr by default; where the engine reports a
// failure as an exception, this keeps GDAL quiet for the scope.
class QuietGdalErrors {
public:
    QuietGdalErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

// Keeps GDAL quiet for the scope and keeps its messages, joined by "; ", for
// an exception that says why (a remote open's HTTP status, say).
class CollectedGdalErrors {
public:
    CollectedGdalErrors() { CPLPushErrorHandlerEx(collect, this); }
    ~CollectedGdalErrors() { CPLPopErrorHandler(); }
    CollectedGdalErrors(const CollectedGdalErrors&) = delete;
    CollectedGdalErrors& operator=(const CollectedGdalErrors&) = delete;
    const std::string& text() const { return text_; }

private:
    static void CPL_STDCALL collect(CPLErr, CPLErrorNum, const char* message) {
        auto* self = static_cast<CollectedGdalErrors*>(CPLGetErrorHandlerUserData());
        if (self == nullptr || message == nullptr) return;
        if (!self->text_.empty()) self->text_ += "; ";
        self->text_ += message;
    }
    std::string text_;
};

}  // namespace pf
