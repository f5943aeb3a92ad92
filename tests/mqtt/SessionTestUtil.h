#pragma once
#include "tests/fixtures/broker/TestBroker.h"
#include "tests/fixtures/broker/TestSubscriber.h"
#include "tests/mqtt/TestSession.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

inline std::string HostName() {
    char szName[256] = {};
    gethostname(szName, sizeof(szName) - 1);
    return szName;
}

// The status document as the broker must carry it, member order included.
inline std::string StatusText(const std::string& strCause, const std::string& strId,
                              const std::string& strStatus, const std::string& strTicket) {
    return "{\"cause\":\"" + strCause + "\",\"id\":\"" + strId + "\",\"name\":\"" + HostName() +
           "\",\"status\":\"" + strStatus + "\",\"ticket\":\"" + strTicket + "\"}";
}

// Its copy on the user output topic.
inline std::string UserStatusText(const std::string& strCause, const std::string& strId,
                                  const std::string& strStatus, const std::string& strTicket) {
    return "{\"cause\":\"" + strCause +
           "\",\"command\":\"STATUS\",\"debug\":[\"agent\",\"CServer2::SendStatus\"]," + "\"id\":\"" + strId +
           "\",\"name\":\"" + HostName() + "\",\"status\":\"" + strStatus + "\",\"ticket\":\"" + strTicket +
           "\"}";
}

// A listener on loopback that takes one connection, reads its CONNECT and
// then either refuses it in the CONNACK or closes without a word.
class RefusingBroker {
public:
    explicit RefusingBroker(bool bAnswer) : m_bAnswer(bAnswer) {
        m_fd = ListenOnLoopback(4, &m_nPort);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RefusingBroker() {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    RefusingBroker(const RefusingBroker&) = delete;
    RefusingBroker& operator=(const RefusingBroker&) = delete;
    int Port() const { return m_nPort; }

private:
    void Serve() {
        const int fd = accept(m_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        unsigned char buffer[512];
        if (recv(fd, buffer, sizeof(buffer), 0) > 0 && m_bAnswer) {
            // Return code 5: not authorised.
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x05};
            send(fd, connack, sizeof(connack), MSG_NOSIGNAL);
            // The client closes once it has read the refusal.
            while (recv(fd, buffer, sizeof(buffer), 0) > 0) {
            }
        }
        close(fd);
    }

    bool m_bAnswer;
    int m_fd = -1;
    int m_nPort = 0;
    std::thread m_thread;
};

inline bool WaitConnected(CServer2& session) {
    return WaitUntil([&] { return session.IsConnected(); });
}

// A broker with a subscriber on its observer listener, per test.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_broker.Start()) << "mosquitto did not start; see " << m_broker.Folder();
        ASSERT_TRUE(m_subscriber.Start(m_broker.ObserverUrl()));
    }

    // Connects the session to the plain listener and waits for its "online"
    // on the user topic, then forgets what the subscriber saw so far.
    void ConnectAndSettle(TestSession& session) {
        session.SetMessageServer(m_broker.PlainUrl().c_str());
        session.ConnectToServer();
        ASSERT_TRUE(WaitConnected(session));
        ASSERT_TRUE(m_subscriber.WaitForTopic("public/node/user/" + session.m_strId + "/o"));
        m_subscriber.Clear();
    }

    // Published from another client after everything the test waits on: the
    // broker handles its clients in order, so once the marker is here,
    // anything the broker sent before it is here too.
    bool Marker(const std::string& strText) {
        if (RunProgram({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(m_broker.ObserverPort()),
                        "-q", "1", "-t", "test/marker", "-m", strText}) != 0)
            return false;
        return m_subscriber.WaitFor([&](const std::vector<TestSubscriber::MESSAGE>& messages) {
            for (const auto& message : messages) {
                if (message.strTopic == "test/marker" && message.strPayload == strText)
                    return true;
            }
            return false;
        });
    }

    // Messages other than markers.
    std::vector<TestSubscriber::MESSAGE> Received() {
        std::vector<TestSubscriber::MESSAGE> result;
        for (auto& message : m_subscriber.Messages()) {
            if (message.strTopic != "test/marker")
                result.push_back(std::move(message));
        }
        return result;
    }

    bool LogHas(const std::string& strText) {
        return WaitUntil([&] { return m_broker.LogText().find(strText) != std::string::npos; });
    }

    TestBroker m_broker;
    TestSubscriber m_subscriber;
};
