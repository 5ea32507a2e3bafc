// A plain program on the shared library that ends without closing anything,
// while the library's loop thread is busy (a 1 ms timer, posted work, an open
// connection).
// The way it ends is its argument:
//   return  returns from main; its objects go with main's frame
//   exit    calls exit with everything open; nothing is destroyed
//   static  its objects are static and go with the other statics
// It prints "orders N" once it read the orders; the server and the login
// come from KAVLON_HOST, KAVLON_PORT, KAVLON_USER and KAVLON_PASSWORD.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "platform/app/Application.h"

using namespace kv;

namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Keeps the loop thread busy with a static of the program made on that
// thread once the loop ran, so destroyed early at exit: no handler may run
// after that.
void Churn() {
  static std::vector<std::string> seen;
  seen.emplace_back(32, 'x');
  if (seen.size() > 64) seen.clear();
  Application().Post(Churn);
}

struct Client {
  TClientSockel socket{nullptr};
  TRequest request{nullptr};
  TQueryMan orders{nullptr};
};

// Connects, reads the orders and leaves everything open.
void Use(Client& c) {
  c.request.SetClientEngine(&c.socket);
  c.request.ConnectProp()->SetHost(Setting("KAVLON_HOST"));
  c.request.ConnectProp()->SetPort(static_cast<uint32_t>(std::stoul(Setting("KAVLON_PORT"))));
  c.request.ConnectProp()->SetUserName(Setting("KAVLON_USER"));
  c.request.ConnectProp()->SetPassword(Setting("KAVLON_PASSWORD"));
  c.request.Open(true);
  c.orders.SetRequest(&c.request);
  c.orders.SQL()->Add("select * from orders");
  c.orders.Open();
  static std::atomic<int> ticks{0};
  Application().SetTimer(1, [] { ++ticks; });
  Application().Post(Churn);
  std::printf("orders %d\n", c.orders.RecordCount());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "static") {
      static Client client;
      Use(client);
      return 0;
    }
    Client client;
    Use(client);
    if (mode == "exit") std::exit(0);
    if (mode == "return") return 0;
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: %s return|exit|static\n", argv[0]);
  return 2;
}
