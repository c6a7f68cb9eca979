// Codes of the reference social-account service, in the range 6100-6199.
// They reach clients unchanged (as the factory's error code, or inside an
// account object's failure output), so each value is stable: a code is never
// reused for another meaning.
#ifndef TARN_SERVICE_STORE_ERROR_CODES_H_
#define TARN_SERVICE_STORE_ERROR_CODES_H_

namespace tarn::service::error {

// The service request lacks `social_type` (a non-empty string) or `uid` (an
// unsigned integer), or carries a member of the wrong type.
inline constexpr int kMalformedRequest = 6100;
// No network of that `social_type` is configured.
inline constexpr int kUnknownNetwork = 6101;
// The user has linked no account on that network (no token stored).
inline constexpr int kNotLinked = 6102;
// The stored token cannot be opened: wrong key, or a damaged or moved record.
inline constexpr int kTokenUnreadable = 6103;
// The token database failed (I/O error, busy beyond the timeout, ...).
inline constexpr int kStoreFailure = 6104;
// The network no longer accepts the stored token (revoked or replaced), nor
// the stored refresh token when there is one; the user has to link the
// account again.
inline constexpr int kTokenRejected = 6105;
// The friend-list page token is malformed or was issued for another account.
inline constexpr int kBadPageToken = 6106;
// The picture size is not a decimal number the network can serve.
inline constexpr int kBadPictureSize = 6107;
// The network could not be reached: name not found, connection refused,
// TLS certificate or host name not verified, or the exchange broke off.
inline constexpr int kNetworkUnreachable = 6108;
// The network did not answer within the connect or total timeout.
inline constexpr int kNetworkTimeout = 6109;
// The network answered with an HTTP error status (redirects included, which
// are never followed).
inline constexpr int kNetworkStatus = 6110;
// The network's answer is not JSON, or lacks a field the network's settings
// name.
inline constexpr int kNetworkBadAnswer = 6111;
// The network's answer is larger than the service accepts.
inline constexpr int kNetworkAnswerTooLarge = 6112;
// The network's token endpoint refused the authorization code offered when
// linking an account.
inline constexpr int kGrantRefused = 6113;
// The network's share of the host's worker pool is taken by calls that have
// been under way a while (or no place came free in time); the call was
// refused without reaching the network. Try again later.
inline constexpr int kNetworkBusy = 6114;

}  // namespace tarn::service::error

#endif  // TARN_SERVICE_STORE_ERROR_CODES_H_
