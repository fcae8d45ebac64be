// Calls through a proxy, on the wire: the peer is a record-routing proxy that the agent "gw"
// stands for, between the driver and a phone at 127.0.0.2. Requests arrive with two Vias and
// the phone's Contact; the driver answers the proxy, and sends what it starts inside the call
// to the phone's Contact along the route set (in order for a call it took, reversed for a
// call it placed).
#include "tests/unit/calls/call_fixture.h"

namespace {

const std::string phone_contact = "sip:1001@127.0.0.2:5062";

// Every Route of a message, in order, as "<uri>, <uri>".
std::string routes(const osip_message_t &message) {
    std::string all;
    for (int i = 0; i < osip_list_size(&message.routes); ++i) {
        char *text = nullptr;
        osip_route_to_str(static_cast<osip_route_t *>(osip_list_get(&message.routes, i)), &text);
        all += (all.empty() ? "" : ", ") + std::string(text != nullptr ? text : "");
        osip_free(text);
    }
    return all;
}

std::string request_uri(const osip_message_t &message) {
    char *text = nullptr;
    osip_uri_to_str(message.req_uri, &text);
    const std::string uri = text != nullptr ? text : "";
    osip_free(text);
    return uri;
}

}  // namespace

class ThroughAProxy : public CallTest {
  protected:
    std::string proxy_route() const {
        return "<sip:127.0.0.3:" + std::to_string(peer.port()) + ";lr>";
    }

    // A request of the phone as the proxy forwards it: the proxy's Via above the phone's.
    std::string forwarded(const std::string &method, const std::string &uri, int cseq,
                          const std::string &to_tag, const std::string &headers = "",
                          const std::string &body = "") {
        return method + " " + uri + " SIP/2.0\r\nVia: " + peer.via() +
               "\r\nVia: SIP/2.0/UDP 127.0.0.2:5062;branch=z9hG4bKphone" + std::to_string(cseq) +
               method + "\r\nFrom: <sip:1001@example.org>;tag=phone\r\nTo: <sip:9000@example.org>" +
               (to_tag.empty() ? "" : ";tag=" + to_tag) +
               "\r\nCall-ID: proxied@127.0.0.2\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 69\r\n" + headers +
               (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

TEST_F(ThroughAProxy, ACallItTakesIsAnsweredAndEndedThroughTheProxy) {
    peer.send(
        forwarded("INVITE", "sip:9000@127.0.0.1:" + std::to_string(driver_port), 1, "",
                  "Record-Route: " + proxy_route() + "\r\nContact: <" + phone_contact + ">\r\n",
                  peer_sdp(far_end.port(), "0", "", "127.0.0.2")));
    ASSERT_TRUE(wait_event("proxied", "start"));
    EXPECT_EQ(property("proxied", "aor"), "gw") << "the proxy's request, admitted as the proxy's";
    EXPECT_EQ(property("proxied", "from"), "1001@example.org:5060");
    EXPECT_EQ(property("proxied", "to"), "9000");

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_answer, "proxied")["_command"], "ok");
    const sip_test::Received ok = peer.wait_for_response(200);
    ASSERT_TRUE(ok);
    EXPECT_EQ(osip_list_size(&ok->vias), 2) << "both Vias go back, the proxy's on top";
    EXPECT_EQ(sip_test::header_text(*ok.message, "Record-Route"), proxy_route());
    const std::string driver_contact = sip_test::contact(*ok.message);
    const std::string tag = sip_test::to_tag(*ok.message);
    peer.send(forwarded("ACK", driver_contact, 1, tag));
    ASSERT_TRUE(wait_event("proxied", "answered"));

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, "proxied")["_command"], "ok");
    const sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye) << "sent to the proxy";
    EXPECT_EQ(request_uri(*bye.message), phone_contact);
    EXPECT_EQ(routes(*bye.message), proxy_route());
    EXPECT_EQ(osip_list_size(&bye->vias), 1);
    peer.respond(bye, 200);
    expect_released({});
}

TEST_F(ThroughAProxy, ACallItPlacesFollowsTheReversedRouteSet) {
    sip_test::Received invite;
    const std::string call_id = place_call(&invite);
    ASSERT_TRUE(invite);
    // Two proxies: the peer next to the driver, 127.0.0.9 next to the phone.
    const std::string record_routes = "Record-Route: <sip:127.0.0.9;lr>, " + proxy_route() + "\r\n";
    peer.respond(invite, 180, record_routes + "Contact: <" + phone_contact + ">\r\n");
    ASSERT_TRUE(wait_event(call_id, "ringing"));
    peer.respond(
        invite, 200,
        record_routes + "Contact: <" + phone_contact + ">\r\nContent-Type: application/sdp\r\n",
        peer_sdp(far_end.port(), "0", "", "127.0.0.2"));
    ASSERT_TRUE(wait_event(call_id, "answered"));

    const sip_test::Received ack = peer.wait_for_request("ACK");
    ASSERT_TRUE(ack) << "sent to the first proxy";
    EXPECT_EQ(request_uri(*ack.message), phone_contact);
    EXPECT_EQ(routes(*ack.message), proxy_route() + ", <sip:127.0.0.9;lr>");

    EXPECT_EQ(run(&VORN_Driver_SIP::execute_call_finished, call_id)["_command"], "ok");
    const sip_test::Received bye = peer.wait_for_request("BYE");
    ASSERT_TRUE(bye);
    EXPECT_EQ(request_uri(*bye.message), phone_contact);
    EXPECT_EQ(routes(*bye.message), proxy_route() + ", <sip:127.0.0.9;lr>");
    peer.respond(bye, 200);
    expect_released({});
}
