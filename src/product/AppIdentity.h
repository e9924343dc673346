#pragma once

// The application's identity, defined once for the application, the tools
// and the tests (settings paths and data folders derive from it).
namespace AppIdentity {
inline constexpr char organizationName[] = "Telvo";
inline constexpr char applicationName[] = "Telvo CAD Translator";
inline constexpr char applicationVersion[] = "0.9.025";
// In front of the keychain service names; a build setting (ZVK_APP_IDENTIFIER).
inline constexpr char reverseDomainIdentifier[] = ZVK_APP_IDENTIFIER;
} // namespace AppIdentity
