import { describe, expect, it } from "vitest";
import { thisDeviceId, mayManage, deviceSubline } from "./devices";

describe("devices", () => {
  const rows = [
    { device_id: "d1", name: "mac-mini" },
    { device_id: "d2", name: "laptop" },
    { device_id: "d3", name: "laptop", status: "revoked" },
  ];
  it.each([
    ["by id", "d2", "mac-mini", "d2"],
    ["by the computer's name when no id matches", "zz", "laptop", "d2"],
    ["by a name in the status", "mac-mini", null, "d1"],
    ["not at all", "zz", "other", null],
    ["without anything to go by", undefined, undefined, null],
  ])("recognises this device %s", (_, statusDevice, computer, id) => {
    expect(thisDeviceId(rows, statusDevice, computer)).toBe(id);
  });
  it("lets a device manage unless the status says admin false", () => {
    expect(mayManage({})).toBe(true);
    expect(mayManage({ admin: true })).toBe(true);
    expect(mayManage({ admin: false })).toBe(false);
    expect(mayManage(null)).toBe(true);
  });
  it("writes the line under a device's name", () => {
    expect(deviceSubline({ device_id: "x", platform: "darwin", app_version: "0.1.21", last_project: "kest" })).toBe("darwin · Kest 0.1.21 · kest");
    expect(deviceSubline({ device_id: "x", platform: "linux" })).toBe("linux");
    const rows = [{ device_id: "a", name: "Рабочий" }];
    expect(deviceSubline({ device_id: "x", platform: "linux", paired_by: "a" }, rows)).toBe("linux · добавлено с «Рабочий»");
    expect(deviceSubline({ device_id: "x", platform: "linux", paired_by: "gone" }, rows)).toBe("linux · добавлено с «gone»");
  });
});
