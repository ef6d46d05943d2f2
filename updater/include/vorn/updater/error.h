#pragma once

// The self-updater's one error: every failure of reading its configuration,
// checking for a release, downloading, verifying and installing a package is
// one of these kinds. Its display text is what the web interface sees.
//
// Thread-safety: a plain value.

#include <string>
#include <vector>

namespace vorn::updater {

enum class ErrorKind {
  EmptyEndpoints,
  Io,
  Semver,
  Serialization,
  ReleaseNotFound,
  UnsupportedArch,
  UnsupportedOs,
  FailedToDetermineExtractPath,
  UrlParse,
  HttpClient,
  TargetNotFound,
  TargetsNotFound,
  Network,
  Minisign,
  Base64,
  SignatureUtf8,
  TempDirNotOnSameMountPoint,
  PreviousAppNotRestored,
  BinaryNotFoundInArchive,
  TempDirNotFound,
  AuthenticationFailed,
  DebInstallFailed,
  PackageInstallFailed,
  InvalidUpdaterFormat,
  Http,
  InvalidHeaderValue,
  InvalidHeaderName,
  FormatDate,
  InsecureTransportProtocol,
  SignedVersionMismatch,
  MissingSignedVersion,
  WindowShell,
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  // Wrapped kinds: the library's text. TargetNotFound: the key. Network: the
  // message. SignatureUtf8: the signature. PreviousAppNotRestored: the path.
  // SignedVersionMismatch: the signed version.
  std::string detail;
  std::string announced;          // SignedVersionMismatch
  std::vector<std::string> keys;  // TargetsNotFound

  [[nodiscard]] std::string display() const;
  friend bool operator==(const Error&, const Error&) = default;
};

[[nodiscard]] inline Error error(ErrorKind kind, std::string detail = {}) { return Error{kind, std::move(detail), {}, {}}; }

} // namespace vorn::updater
