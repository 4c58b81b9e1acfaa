"""A newcomer's typed actions: lists, a nested document, a literal, an enum, dates, a mapping."""

import enum
from datetime import date, datetime
from typing import Literal, Optional

from kem_engine import Document, action
from kem_fields import StringField


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Person(Document):
    name = StringField(sample="Ann")


class Task(Document):
    title = StringField(required=True, sample="Write the report")

    @action(description="Replace the task's tags")
    def set_tags(self, tags: list[str]) -> None: ...

    @action(description="Add people to the task")
    def add_members(self, members: list[Person]) -> None: ...

    @action(description="Set priority, colour and deadline")
    def set_priority(
        self, priority: Literal["low", "high"], color: Color, until: Optional[datetime]
    ) -> None: ...

    @action(description="Create several tasks at once")
    def bulk_create(
        self, titles: list[str], assignees: list[Person], labels: dict[str, int]
    ) -> None: ...

    @action(description="Log time spent on a day")
    def log_time(self, day: date) -> None: ...

    @action(description="Estimate the hours left, if anyone knows")
    def estimate(self, hours: Optional[int]) -> None: ...


resources = {"tasks": Task}
