// The fixed binary tree over a list of shards in which their parts (objective
// and gradient) are added: [lo, hi) splits at lo + (hi - lo) / 2. Any
// contiguous group of shards holds whole subtrees of it, so a node can add its
// own shards' parts first and the sum is the same bits for any grouping, in
// one process or on a cluster.
#ifndef CORVANE_MODEL_SHARD_TREE_H
#define CORVANE_MODEL_SHARD_TREE_H

namespace shard_tree {

inline int split(int lo, int hi) {
  return lo + (hi - lo) / 2;
}

// Levels below the root of a tree over `count` shards.
inline int depth(int count) {
  int levels = 0;
  for (int width = count; width > 1; width = width - width / 2) ++levels;
  return levels;
}

}  // namespace shard_tree

#endif
