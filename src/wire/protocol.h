// The protocol's fixed names: the header that carries the access token and
// the paths of both directions. Constants only, no includes, so that the HTTP
// server and the admin client can name them without the wire records.
#ifndef ORVANE_SRC_WIRE_PROTOCOL_H_
#define ORVANE_SRC_WIRE_PROTOCOL_H_

namespace orvane::internal {

// The header that carries the access token, both on the admin's requests to
// us and on ours to the admin. Its name matches in any case.
inline constexpr char kAccessTokenHeader[] = "ORVANE-ACCESS-TOKEN";

// What the executor serves to the admin.
inline constexpr char kRunPath[] = "/run";
inline constexpr char kKillPath[] = "/kill";
inline constexpr char kLogPath[] = "/log";

// What the executor calls on the admin.
inline constexpr char kRegistryPath[] = "/api/registry";
inline constexpr char kRegistryRemovePath[] = "/api/registryRemove";
inline constexpr char kCallbackPath[] = "/api/callback";

}  // namespace orvane::internal

#endif  // ORVANE_SRC_WIRE_PROTOCOL_H_
