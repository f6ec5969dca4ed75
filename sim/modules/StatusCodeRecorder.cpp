#include "StatusCodeRecorder.h"

#include "board/Board.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID* callerId, const EFI_STATUS_CODE_DATA* data) {
  Board& board = Board::Active();
  StatusCodeReport report{type, value, instance, std::nullopt, data != nullptr};
  if (callerId != nullptr) report.callerId = *callerId;
  board.StatusCodes().Record(report);
  board.Record().Logf("  status code: type 0x%08X value 0x%08X instance %u%s", type, value, instance,
                      data != nullptr ? " (with data)" : "");
  return EFI_SUCCESS;
}

}  // namespace

void StatusCodeRecorder::Install(DxeCore& core) {
  protocol_.ReportStatusCode = ReportStatusCode;
  EFI_HANDLE handle = nullptr;
  core.Handles().Install(&handle, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &protocol_);
}

}  // namespace sim
