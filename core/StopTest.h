#pragma once
// Asked between units of long work (records of a packet): true once the
// asker is gone (its connection closed or its server stopped).

namespace kv {

class TkvStopTest {
public:
  virtual ~TkvStopTest() = default;
  virtual bool MustStop() const = 0;
};

}  // namespace kv
