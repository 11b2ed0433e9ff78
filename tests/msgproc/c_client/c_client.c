/* A status monitor written in C, built against the printer libraries'
 * headers: wide with UNICODE (VLTMGPRW), narrow without (VLTMGPRA). It
 * calls a few exports that fail before they touch any printer, so it needs
 * neither a registry nor a printer. Exit status 0 when every check holds. */
#include <diff/VLTDiff.h>
#include <msgproc/VLTMGPR.h>
#include <qav/qav.h>
#include <stdio.h>

static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

int main(void) {
  DWORD needed = 77;
  DWORD count = 77;
  DWORD length = 77;
  BYTE answer[4];
  HKEY root = HKEY_LOCAL_MACHINE;
  HANDLE none = INVALID_HANDLE_VALUE;
  JobStatusEntry entries[2];
  PrinterErrorRecord record;

  check(sizeof entries[0] == 32 && sizeof(PrinterJobRecord) == 16 && sizeof(CardCounts) == 60, "record sizes");
  check(sizeof record == 3 * sizeof(LPTSTR) + 8, "error record size");
  check(root != NULL && none != NULL, "predefined handles");
  check(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) == 0x0409, "MAKELANGID");

  SetLastError(0);
  check(!MGPR_NAME(GetPrinterJobs)(NULL, 0, NULL, 0, &needed, &count), "GetPrinterJobs without a printer");
  check(GetLastError() == MGPR_ERROR_NOT_SUPPORTED, "not supported");

  SetLastError(0);
  check(!PausePrintProcessor(NULL), "PausePrintProcessor without a printer");
  check(GetLastError() == ERROR_INVALID_PARAMETER, "invalid parameter");
  check(ResumePrintProcessor(NULL) == 0, "ResumePrintProcessor without a printer");

  SendPrinterRequest(NULL, 5, 0, NULL, 0, answer, &length, TEXT("RequestName"), 0);
  check(length == 0, "nothing came back");

  check(OpenQAVKeyW(NULL, u"PrinterStatus") == NULL, "OpenQAVKeyW without a printer");
  check(OpenQAVKeyA(NULL, "PrinterStatus") == NULL, "OpenQAVKeyA without a printer");
  check(QLCGetPrinterData(NULL, "Wake up LM", NULL, answer, sizeof answer, &needed) != ERROR_SUCCESS,
        "QLCGetPrinterData without a printer");
  return failures == 0 ? 0 : 1;
}
