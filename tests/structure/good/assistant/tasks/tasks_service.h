#pragma once

namespace brelvo {
struct TasksService {
  int a() const;
};
}  // namespace brelvo
