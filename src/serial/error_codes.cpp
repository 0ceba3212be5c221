/*
 * Keeps the calling thread's last outcome code and turns outcome codes into readable text. The
 * texts sit in one constant table, and a compile-time check proves the order that the binary
 * search depends on. ErrorMessage takes the reported offset off first, so a plain code and its
 * reported form find the same entry; a code with no entry gets a text built around its number.
 * Looking up a text neither reads nor changes LastStatus.
 */
#include "serial/error_codes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace talvern {

// Starts at 0 in each thread, so an outcome has to be read on the thread that ran the operation;
// another thread sees its own value.
thread_local ErrorCode LastStatus = 0;

namespace {

struct Message {
  // A base code, below 10000: ErrorMessage searches with the offset taken off, so an entry of
  // 10000 or more would never be found.
  ErrorCode code;
  std::string_view text;
};

// Sorted by code; looked up by binary search.
constexpr std::array<Message, 110> kMessages{{
    {0, "Ok"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Insufficient memory"},
    {15, "Invalid drive"},
    {18, "No more files"},
    {100, "Attempt to read beyond end of file"},
    {101, "Disk is full"},
    {102, "File not Assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid format for packed window"},
    {150, "Disk is write-protected"},
    {151, "Unknown disk unit"},
    {152, "Drive is not ready"},
    {153, "Unknown command"},
    {154, "Data error"},
    {155, "Bad request structure length"},
    {156, "Seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer is out of paper"},
    {160, "Device write error"},
    {161, "Device read error"},
    {162, "General failure"},
    {2900, "Cannot open port, no slots available"},
    {2901, "UART receiver overrun"},
    {2902, "UART receiver parity error"},
    {2903, "UART receiver framing error"},
    {2910, "Int14 transmit failed"},
    {2911, "Int14 receive failed"},
    {2920, "Block shorter than requested"},
    {2921, "No room for new char in buffer"},
    {2922, "No characters to get"},
    {2923, "Timed out waiting for data"},
    {2924, "String shorter than requested"},
    {2925, "String longer than 255"},
    {2926, "User aborted while waiting"},
    {2930, "No room in table to add new entry"},
    {2931, "Modem - no command registered"},
    {2940, "Failed to open or write to the event file"},
    {2941, "Failed to open or write to the trace file"},
    {8900, "Out-of-range port number"},
    {8901, "General out-of-range error"},
    {8902, "Port not open"},
    {8903, "Bad baud rate for this device"},
    {8904, "General programming error"},
    {8905, "No device layer installed"},
    {8906, "No UART at this address"},
    {8907, "Bad parity option for this device"},
    {8909, "No end of list marker found in file list"},
    {8910, "Operation only allowed on buffered ports"},
    {8911, "Function not supported by device-layer"},
    {9900, "Xmodem init failed"},
    {9901, "Xmodem init was canceled on request"},
    {9902, "Cancel requested"},
    {9903, "Duplicate block received"},
    {9904, "Wrong block number received"},
    {9905, "Directory not found in protocol transmit"},
    {9906, "No matching files in protocol transmit"},
    {9907, "Long packet received during protocol"},
    {9908, "End of transmitted file"},
    {9909, "Protocol handshake in progress"},
    {9910, "Incoming file was renamed"},
    {9911, "Incomming file already exists"},
    {9912, "Header has bad file size"},
    {9913, "Header has bad date/time"},
    {9914, "Unexpected char during protocol"},
    {9915, "Incorrect CRC or checksum received"},
    {9916, "No search mask specified for transmit"},
    {9917, "No filename specified for receive"},
    {9918, "ASCII receive - Press <ESC> to end"},
    {9919, "Received file rejected"},
    {9920, "Too many errors received during protocol"},
    {9925, "Zmodem - got CrcE DataSubpacket"},
    {9926, "Zmodem - got CrcW DataSubpacket"},
    {9927, "Zmodem - got CrcQ DataSubpacket"},
    {9928, "Zmodem - got CrcG DataSubpacket"},
    {9929, "Zmodem - got garbage from remote"},
    {9930, "Zmodem - skip file"},
    {9931, "Zmodem - bad file position"},
    {9932, "Zmodem - specified file does not exist"},
    {9933, "Zmodem - not allowed to overwrite file"},
    {9934, "Zmodem - never got proper handshake"},
    {9940, "Unexpected data in modem result"},
    {9941, "Modem response - CONNECT"},
    {9942, "Modem response - RING"},
    {9943, "Modem response - NO CARRIER"},
    {9944, "Modem response - NO DIALTONE"},
    {9945, "Modem response - BUSY"},
    {9947, "Modem response - NO ANSWER"},
    {9948, "Modem response - RINGING"},
    {9949, "Modem response - VOICE"},
    {9950, "Modem returned error (or other misc errors)"},
    {9960, "Unknown compression method"},
    {9961, "Cannot extract, file is encrypted"},
    {9962, "Bad CRC, file is probably corrupted"},
    {9963, "Unable to create output file"},
    {9964, "Bad LZH file format"},
    {9965, "Not an LZH file"},
    {9966, "Not a ZIP file"},
    {9970, "No valid block received within the time limit"},
    {9971, "Line dropped during protocol"},
    {9972, "Receiver hung up before acknowledging the end of the file"},
    {9973, "Header file name does not end inside the block"},
    {9974, "No end-of-batch header came; the files are complete"},
}};

// Guards the array's declared size as well. With fewer than 110 entries the rest would be
// zero-filled, and a code of 0 after 9974 breaks the order; with more, the initialiser does not
// compile. A new message therefore needs both its place in the order and a larger size.
constexpr bool SortedByCode() {
  for (std::size_t i = 1; i < kMessages.size(); ++i) {
    // Equal neighbours fail too, so no code can have two texts.
    if (kMessages[i - 1].code >= kMessages[i].code) return false;
  }
  return true;
}
static_assert(SortedByCode());

}  // namespace

String255 ErrorMessage(ErrorCode code) {
  const ErrorCode base = BaseCode(code);
  // Finds the first entry whose code is not below base. For 2904 that is the entry for 2910, and
  // for 9999 it is the end, so both tests on the next line are needed before the text is used.
  const auto* it = std::lower_bound(kMessages.begin(), kMessages.end(), base,
                                    [](const Message& m, ErrorCode c) { return m.code < c; });
  if (it != kMessages.end() && it->code == base) return String255(it->text);
  // The number shown is the code as passed, offset included: 12999 is searched for as 2999, has no
  // entry, and gives "Unknown error code 12999".
  String255 text("Unknown error code ");
  // A 16-bit code has at most five digits, so to_chars cannot run out of room. It writes no
  // terminating zero, hence the explicit length below.
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, code);
  text.Append(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  return text;
}

}  // namespace talvern
