import { useEffect, useState } from "react";
import { getAppVersion } from "../../shared/bindings";

export function VersionFooter({ extra }: { extra?: string }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    getAppVersion()
      .then((value) => {
        if (alive && value) setVersion(String(value));
      })
      .catch(() => undefined);
    return () => {
      alive = false;
    };
  }, []);
  if (!version && !extra) return null;
  return (
    <footer className="version-footer" data-testid="version-footer">
      {version ? <span>{`v${version}`}</span> : null}
      {extra ? <span>{extra}</span> : null}
    </footer>
  );
}
