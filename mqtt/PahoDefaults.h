#pragma once
// The client library's initial values of its option records, to copy before
// filling one in. The installed library (Debian's 1.3.12) accepts exactly these
// struct versions: connect options 8, TLS options 5, will 1, disconnect 0.
#include <MQTTAsync.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline const MQTTAsync_createOptions kCreateOptions = MQTTAsync_createOptions_initializer;
inline const MQTTAsync_connectOptions kConnectOptions = MQTTAsync_connectOptions_initializer;
inline const MQTTAsync_SSLOptions kSslOptions = MQTTAsync_SSLOptions_initializer;
inline const MQTTAsync_willOptions kWillOptions = MQTTAsync_willOptions_initializer;
inline const MQTTAsync_disconnectOptions kDisconnectOptions = MQTTAsync_disconnectOptions_initializer;
inline const MQTTAsync_responseOptions kResponseOptions = MQTTAsync_responseOptions_initializer;
inline const MQTTAsync_message kMessage = MQTTAsync_message_initializer;
#pragma GCC diagnostic pop
