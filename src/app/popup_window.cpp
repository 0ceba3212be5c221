/*
 * Opens and closes rectangles over the screen, last in, first out. OpenPopup saves the cells and
 * the cursor, draws, and pushes the record; ClosePopup puts them back, reapplies what lies below
 * and deletes the record, so the pointer from OpenPopup is dead afterwards. The stack is one
 * global, and pop-ups must be closed in reverse order of opening, since ClosePopup removes the top
 * entry whichever record it is given.
 */
#include "app/popup_window.h"

#include <new>

#include "app/app_screen.h"

namespace talvern {

PopupStackState PopupStack;

namespace {

void DrawFrame(const PopupRecord& r, uint8_t attr, std::string_view title) {
  // Columns between the corners: 9 to 69 leave 59. A title of 7 characters then starts at column
  // 10 + 26 = 36; one longer than the space is cut.
  const int inner = r.right - r.left - 1;
  app_screen::FillAt(r.left, r.top, kFrameTopLeft, 1, attr);
  app_screen::FillAt(r.left + 1, r.top, kFrameHorizontal, inner, attr);
  app_screen::FillAt(r.right, r.top, kFrameTopRight, 1, attr);
  for (int row = r.top + 1; row < r.bottom; ++row) {
    app_screen::FillAt(r.left, row, kFrameVertical, 1, attr);
    app_screen::FillAt(r.right, row, kFrameVertical, 1, attr);
  }
  app_screen::FillAt(r.left, r.bottom, kFrameBottomLeft, 1, attr);
  app_screen::FillAt(r.left + 1, r.bottom, kFrameHorizontal, inner, attr);
  app_screen::FillAt(r.right, r.bottom, kFrameBottomRight, 1, attr);
  if (!title.empty() && inner > 0) {
    if (title.size() > static_cast<std::size_t>(inner)) title = title.substr(0, inner);
    const int start = r.left + 1 + (inner - static_cast<int>(title.size())) / 2;
    app_screen::WriteAt(start, r.top, title, attr);
  }
}

}  // namespace

PopupRecord* OpenPopup(int left, int top, int right, int bottom, uint8_t body_attr, uint8_t frame_attr,
                       bool framed, std::string_view title) {
  if (PopupStack.Count >= kMaxPopups) return nullptr;
  const std::size_t cells = app_screen::RectCellCount(left, top, right, bottom);
  if (cells == 0) return nullptr;
  PopupRecord* record = new (std::nothrow) PopupRecord;
  if (record == nullptr) return nullptr;
  record->saved.reset(new (std::nothrow) platform::ScreenCell[cells]);
  if (!record->saved) {
    delete record;
    return nullptr;
  }
  // Packed 0-based: row 5, column 10 become 0x0409, which ClosePopup takes apart again.
  record->saved_cursor = static_cast<uint16_t>(((app_screen::CursorRow() - 1) << 8) | (app_screen::CursorColumn() - 1));
  record->left = static_cast<uint8_t>(left);
  record->top = static_cast<uint8_t>(top);
  record->right = static_cast<uint8_t>(right);
  record->bottom = static_cast<uint8_t>(bottom);
  record->body_attr = body_attr;
  record->framed = framed;
  // The background has to be saved before the frame and the clearing overwrite it.
  app_screen::SaveRect(left, top, right, bottom, record->saved.get());
  if (framed) DrawFrame(*record, frame_attr, title);
  ApplyPopup(record);
  app_screen::SetTextAttr(body_attr);
  app_screen::ClearWindow();
  // Entry 0 is kept for the base, so the count goes up first and the first pop-up lands in entry
  // 1.
  PopupStack.Entries[++PopupStack.Count] = record;
  return record;
}

void ApplyPopup(const PopupRecord* record) {
  if (record == nullptr) {
    app_screen::WholeScreenWindow();
    return;
  }
  if (record->framed) {
    app_screen::SetWindow(record->left + 1, record->top + 1, record->right - 1, record->bottom - 1);
  } else {
    app_screen::SetWindow(record->left, record->top, record->right, record->bottom);
  }
  app_screen::SetTextAttr(record->body_attr);
}

void ApplyTopPopup() { ApplyPopup(PopupStack.Entries[PopupStack.Count]); }

void ClosePopup(PopupRecord* record) {
  if (record == nullptr) return;
  app_screen::RestoreRect(record->left, record->top, record->right, record->bottom, record->saved.get());
  if (PopupStack.Count > 0) {
    PopupStack.Entries[PopupStack.Count] = nullptr;
    --PopupStack.Count;
  }
  if (PopupStack.Count > 0) {
    ApplyPopup(PopupStack.Entries[PopupStack.Count]);
  } else {
    app_screen::WholeScreenWindow();
  }
  // Done after the window is set, and before the record that holds the position is deleted.
  app_screen::SetCursorPosition((record->saved_cursor & 0xFF) + 1, (record->saved_cursor >> 8) + 1);
  delete record;
}

// Clears entry 0 as well, so ApplyTopPopup gives the whole screen until a base is set.
void ResetPopupStack() { PopupStack = PopupStackState{}; }

}  // namespace talvern
