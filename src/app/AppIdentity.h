#pragma once

// The application's identity, defined once for the application, the tools
// and the tests (settings paths and data folders derive from it).
namespace AppIdentity {
inline constexpr char organizationName[] = "Telvo";
inline constexpr char applicationName[] = "Telvo CAD Translator";
inline constexpr char applicationVersion[] = "0.9.025";
} // namespace AppIdentity
