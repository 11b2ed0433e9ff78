// A responder's answer to each request: the request's own data, back.
#pragma once

#include <qav/printer_side.h>
#include <qav/qav.h>

namespace qavbench {

inline void WINAPI echo(HKEY request, LPVOID) {
  BYTE data[64];
  DWORD length = sizeof data;
  if (qav_readW(request, qav::side::kRequestData, data, &length) == ERROR_SUCCESS)
    qav_setAppReqReturnW(request, data, length);
  qav_setAppReqProcessedW(request);
}

}  // namespace qavbench
