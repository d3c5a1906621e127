"""Point clouds on ROS 2 topics, without ROS: the DDS publisher of rangix-ros2 (Cyclone DDS).

    import rangix.ros2
    with rangix.ros2.Publisher("/velka/points", frame_id="velka") as publisher:
        publisher.publish(points, stamp_ns)

A subscriber in the same ROS_DOMAIN_ID (RViz, ros2 topic echo) sees sensor_msgs/msg/PointCloud2 messages
with the fields x, y, z and intensity as float32. CYCLONEDDS_URI configures the DDS; docs/ros2.md tells
the names, QoS and knobs.
"""

from typing import Any, Optional, Type

import numpy.typing as npt

from . import _rangix
from ._points import as_points

__all__ = ["Publisher"]


class Publisher:
    """Publishes frames on one ROS 2 topic.

    ``reliable=False`` is ROS 2's sensor-data QoS (best effort, keep last 5), which RViz and
    ``ros2 topic echo`` match; ``reliable=True`` (keep last 10) is for recorders. Raises ValueError for a
    topic that is not an absolute ROS 2 name or a ROS_DOMAIN_ID that is not 0 to 232, RuntimeError when
    the DDS cannot start.
    """

    def __init__(self, topic: str = "/velka/points", frame_id: str = "velka", reliable: bool = False) -> None:
        if not hasattr(_rangix, "_Ros2Publisher"):
            raise RuntimeError("this rangix was built without rangix-ros2 (Cyclone DDS)")
        self._publisher: Optional[Any] = _rangix._Ros2Publisher(topic, frame_id, reliable)
        self.topic = topic

    def publish(self, points: npt.ArrayLike, stamp_ns: int) -> None:
        """Sends one frame: anything as_points() accepts, stamped ``stamp_ns`` (nanoseconds since 1970,
        UTC). Raises RuntimeError when the DDS refuses it, ValueError once closed."""
        if self._publisher is None:
            raise ValueError("the publisher is closed")
        self._publisher.publish(as_points(points), int(stamp_ns))

    @property
    def subscriptions(self) -> int:
        """Subscribers matched now."""
        return 0 if self._publisher is None else int(self._publisher.subscriptions())

    def close(self) -> None:
        """Leaves the DDS domain; subscribers see the topic's publisher go."""
        if self._publisher is not None:
            self._publisher.close()
            self._publisher = None

    def __enter__(self) -> "Publisher":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException], tb: Any) -> None:
        self.close()
