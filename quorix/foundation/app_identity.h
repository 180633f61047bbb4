#pragma once
// The program's application id: its launcher's file name, its icon's name
// in the icon theme, its metadata's id.
namespace quorix::foundation {

inline constexpr char kProgramAppId[] = "org.quorix.Quorix";

}  // namespace quorix::foundation
