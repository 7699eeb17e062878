#pragma once
// The XML of one event as EvtRender gives it (EvtRenderEventXml): UTF-16, `bytes` long
// with or without its terminating NUL, as UTF-8 for the event reader.
#include <cstddef>
#include <string>

namespace qvx::platform {

std::string renderedEventXml(const wchar_t* text, size_t bytes);

}  // namespace qvx::platform
